// Lossless editing of a TOML document: the syntax tree of a parsed text (syntax.h) with the order
// of its lines made editable, so that a program can rename, move, remove and rewrite items while
// every byte it does not touch (comments, blank lines, spelling of keys and values, the order of
// everything else) renders back exactly as it was. A document edited by nothing renders to its
// text byte for byte.
//
// Items are named by key paths from the root table, whatever way the document writes them: under
// a [header], by dotted keys in an enclosing section, inside an inline table, or implicitly by the
// headers of their sub-tables. Paths do not reach into arrays (of values or of tables): an edit
// whose path runs through one is refused.
//
// Every edit either succeeds or fails with an Edit error, its message saying why, before it
// changes anything. An edit keeps
// the document's structure sound as TOML only where its contract says so; a caller who must be
// sure parses the rendered text again.
//
// Comments. A line's comments are the comment lines and blank lines written above it and the
// comment after it on its own line. Edits that drop a line, or move it where comments cannot
// stand (into an inline table), hand its comments to the caller as text: each comment-bearing
// part whole, ending in a line break.
//
// An EditDocument owns its text; it is not thread-safe, and queries cost a pass over the lines.
#ifndef ZIRM_TOML_EDIT_H_
#define ZIRM_TOML_EDIT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "toml/syntax.h"
#include "toml/toml_error.h"

namespace zirm::toml {

using KeyPath = std::span<const std::string>;

class EditDocument {
 public:
  // Parses `text` (taken over); fails as Document::parse does.
  static TomlResult<EditDocument> parse(std::string text);

  std::string render() const;

  // How the item at `path` is written now.
  enum class Form : uint8_t {
    Absent,
    Value,          // a key/value pair whose value is not an inline table
    InlineTable,    // a key/value pair whose value is an inline table
    Table,          // a [header], dotted keys, or only the headers of sub-tables
    ArrayOfTables,  // [[header]] blocks
  };
  Form form(KeyPath path) const;
  bool table_like(KeyPath path) const {
    const Form f = form(path);
    return f == Form::Table || f == Form::InlineTable;
  }
  // The keys of the table at `path`, each once, in the order the document first writes them.
  std::vector<std::string> keys(KeyPath path) const;
  // The text of the string at `path`, if a string value is written there.
  std::optional<std::string> string_at(KeyPath path) const;

  // Replaces the scalar value at `path` by a basic string holding `text`; the blanks and the
  // comment around the value stay.
  TomlStatus set_string(KeyPath path, std::string_view text);

  // Removes every line, header and inline-table entry that writes the item at `path` or anything
  // under it. The comments of removed lines are appended to `comments` when it is given.
  TomlStatus remove(KeyPath path, std::string* comments);

  // Moves the item at `from` to `to`, which must be absent and not under `from`:
  //  - its [headers] (and those of its sub-tables) are renamed where they stand;
  //  - the key/value lines and inline entries that write it from an enclosing table move, in
  //    their order and with their comments, to where `to`'s parent table writes its own values:
  //    the end of the parent's section (the root's values come before the first header), after
  //    the parent's dotted keys, or into the parent's inline table (entries with dotted keys;
  //    the comments of such lines go to `comments`);
  //  - a parent table that is absent, or written only by the headers of its sub-tables, gets a
  //    [header] of its own at the end of the document.
  // Refused when the item has headers and the new place is inside an inline table.
  TomlStatus move(KeyPath from, KeyPath to, std::string* comments);

  // Appends the comments of the lines that write `path` itself (its [header] line, or its
  // key/value line) to `out`.
  void comments_of(KeyPath path, std::string& out) const;

  // The comments, blank lines and blanks after the last line.
  std::string trailer() const;
  void set_trailer(std::string_view text);

  EditDocument(EditDocument&&) noexcept = default;
  EditDocument& operator=(EditDocument&&) noexcept = default;

 private:
  struct Def;
  struct Home;
  EditDocument() = default;

  std::vector<Def> definitions() const;
  Form form_in(const std::vector<Def>& defs, KeyPath path) const;
  // Whether a proper prefix of `path` is written as a value or an array of tables.
  bool unreachable(const std::vector<Def>& defs, KeyPath path) const;
  Span add_text(std::string_view s);
  uint32_t add_parts(std::vector<KeyPart> parts);
  KeyPart fresh_part(std::string_view name, std::string_view pre, std::string_view post);
  KeyPart respaced_part(const KeyPart& p, std::string_view pre, std::string_view post);
  void append_line_comments(const Entry& line, std::string& out) const;
  std::optional<Home> home_of(KeyPath parent, const std::vector<Def>& defs) const;
  void replace_inline_entries(uint32_t table_value, std::vector<Entry> entries);
  void drop_entries(std::vector<std::pair<uint32_t, uint32_t>> gone);
  // The refusals of remove(path) before anything changes.
  TomlStatus check_removable(const std::vector<Def>& defs, KeyPath path) const;
  // The steps of move().
  struct Moved;
  TomlStatus check_move_paths(const std::vector<Def>& defs, KeyPath from, KeyPath to) const;
  // What writes the item at `from`: its headers (and those of its sub-tables) into `headers`, the
  // pairs that write it from an enclosing table into `items`.
  static void writers_of(const std::vector<Def>& defs, KeyPath from,
                         std::vector<const Def*>& headers, std::vector<const Def*>& items);
  TomlStatus check_new_header(const std::vector<Def>& defs, KeyPath parent) const;
  void rename_headers(const std::vector<const Def*>& headers, KeyPath from, KeyPath to);
  Moved moved_pair(const Def& d, size_t named, const std::vector<std::string>& lead);
  std::vector<Moved> take_pairs(const std::vector<const Def*>& items, size_t from_size,
                                const std::vector<std::string>& lead);
  void add_home_header(KeyPath parent, Home& home);
  void append_to_inline(uint32_t table, const std::vector<Moved>& moved, std::string* comments);
  void insert_into_section(const Home& home, KeyPath parent, const std::vector<Moved>& moved);

  SyntaxTree tree_;
  std::vector<uint32_t> order_;  // indices into tree_.lines, as rendered
  std::string line_break_ = "\n";
  bool bom_ = false;
};

// Appends `part` when it holds a comment: whole, and ending in a line break.
void append_comment_part(std::string_view part, std::string& out);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_EDIT_H_
