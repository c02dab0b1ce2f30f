// The lossless syntax tree of one TOML document. Every byte of the text belongs to exactly one
// piece of the tree (a key part, a value's literal, or a run of trivia: white space, comments and
// line breaks), so the text renders back byte for byte from the tree alone, and an edit that
// replaces one piece leaves every other byte as it was.
//
// Pieces are byte spans into the document's own text or, past its end, into its side buffer of
// decoded and edited texts (SyntaxTree::view). Punctuation is implied by the node: "=" between a
// key and its value, "." between key parts, "[" "]" "[[" "]]" "{" "}" and "," around containers.
//
// Containers keep their children as a contiguous block of the tree's vectors, followed by one
// closing sentinel whose `pre` holds the trivia before the closing bracket.
#ifndef ZIRM_TOML_SYNTAX_H_
#define ZIRM_TOML_SYNTAX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include "toml/chunked.h"

namespace zirm::toml {

// A byte range [begin, end). Positions in messages are spans of the document's text.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t size() const { return end - begin; }
};

// The seven kinds of TOML value.
enum class ValueKind : uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

enum class StringForm : uint8_t { Basic, Literal, MultiLineBasic, MultiLineLiteral };
enum class DatetimeForm : uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// One part of a key: its spelling (`raw`) with the blanks before and after it inside the key,
// which stand together (a replaced part puts all three in the side buffer), and the key it names
// (`text`: the spelling itself for a bare key, the decoded content for a quoted one).
struct KeyPart {
  uint32_t begin = 0;  // the blanks before
  uint32_t raw_begin = 0;
  uint32_t raw_end = 0;
  uint32_t end = 0;  // past the blanks after
  Span text;

  Span pre() const { return Span{begin, raw_begin}; }
  Span raw() const { return Span{raw_begin, raw_end}; }
  Span post() const { return Span{raw_end, end}; }
};

// A value as written. Scalars are their literal (`raw`); integers and floats stay text until a
// reader converts them. Containers span from their opening to their closing bracket.
struct SyntaxValue {
  ValueKind kind = ValueKind::String;
  uint8_t form =
      0;  // StringForm, DatetimeForm, or for an array 1 when its last element has a comma
  Span raw;
  // String: the decoded content's span in a and b. Array: the first element and the number of
  // elements (sentinel excluded). Inline table (kind Table): the first entry, the number of entries
  // (sentinel excluded), and in c the table of the document's view.
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};

// One element of an inline array: the trivia before the value, the value, the trivia between the
// value and its comma (or the closing bracket).
struct Element {
  Span pre;
  uint32_t value = 0;
  Span post;
  bool comma = false;
};

enum class EntryKind : uint8_t { KeyValue, Table, ArrayOfTables, Sentinel };

// A line of the document (a key/value pair or a table header) or an entry of an inline table.
struct Entry {
  EntryKind kind = EntryKind::KeyValue;
  uint8_t part_count = 0;
  uint32_t first_part = 0;
  // Lines: the blank lines, comments and indentation before the line. Sentinels: the blanks
  // before the closing brace of an empty inline table.
  Span pre;
  Span value_pre;  // blanks after "="
  uint32_t value = 0;
  // Lines: blanks, comment and line break after the line. Inline entries: blanks before "," or "}".
  Span post;
};

struct SyntaxTree {
  std::string text;   // the document as given
  std::string extra;  // decoded and edited texts; spans here start at text.size()
  Chunked<Entry> lines;
  Span trailer;            // trivia after the last line
  Chunked<Entry> entries;  // of inline tables, a block per table
  Chunked<KeyPart> parts;
  Chunked<SyntaxValue> values;
  Chunked<Element> elements;  // of arrays, a block per array

  std::string_view view(Span s) const {
    if (s.begin >= text.size()) {
      return std::string_view(extra).substr(s.begin - text.size(), s.size());
    }
    return std::string_view(text).substr(s.begin, s.size());
  }
};

// Appends the text the tree stands for.
void render(const SyntaxTree& tree, std::string& out);
// Appends the text of one line of the tree: its trivia before, the line, its trivia after.
void render_line(const SyntaxTree& tree, const Entry& line, std::string& out);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_SYNTAX_H_
