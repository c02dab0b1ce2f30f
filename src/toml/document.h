// A parsed TOML 1.0 document: the lossless syntax tree (syntax.h) and the positioned view the
// file road reads, in which every table gives its keys in ascending byte order and every key and
// value keeps its byte range in the text.
//
// Parsing refuses text that is not UTF-8, not TOML 1.0, or nested deeper than kMaxDepth levels
// (arrays, inline tables, dotted keys and table headers counted alike); the depth is checked
// before the parser descends, so no input drives its recursion further. A key or table defined
// twice, and every other redefinition TOML forbids, is refused while parsing. Integer and float
// literals are checked for their form only: their values are found when a reader converts them
// (number.h), so 18446744073709551615 and 1e999 parse.
//
// A Document owns its text and its tree. Items are views into it: they stay valid while the
// Document lives, moves of the Document included. Nothing here is shared between documents, so
// different documents may be used on different threads; one document is safe to read from
// several threads at once.
#ifndef ZIRM_TOML_DOCUMENT_H_
#define ZIRM_TOML_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toml/syntax.h"
#include "toml/toml_error.h"

namespace zirm::toml {

// Tables and arrays nest at most this deep below the document's root table: a value at depth 127
// may be a container, one at depth 128 only a scalar.
inline constexpr int kMaxDepth = 127;
// The largest text parsed; spans are 32-bit.
inline constexpr size_t kMaxTextBytes = size_t{1} << 30;

struct View;

// One value of the positioned view. Tables (header, dotted, implicit or inline) are kind Table;
// inline arrays and arrays of tables are kind Array.
class Item {
 public:
  ValueKind kind() const;
  // Where the value is written: a scalar's literal, an inline container from bracket to bracket,
  // a table's header (its first header for an array of tables), the key part that made an
  // implicit or dotted table, the whole text for the root.
  Span span() const;
  // String: the decoded text. Integer, Float, Boolean, Datetime: the literal as written.
  std::string_view text() const;
  bool boolean() const { return text() == "true"; }
  // How a string or date-time is written (a StringForm or DatetimeForm).
  uint8_t form() const;

  // Arrays: the number of elements. Tables: the number of keys.
  size_t size() const;
  // Element i of an array.
  Item element(size_t i) const;
  // Key i of a table, in ascending byte order of the keys: its text, its span, its value.
  std::string_view key(size_t i) const;
  Span key_span(size_t i) const;
  Item member(size_t i) const;
  // Asks the processor to bring key i of a table and the start of its value toward the cache,
  // ahead of reading them.
  void prefetch_member(size_t i) const;
  // The value under `key` in a table.
  std::optional<Item> find(std::string_view key) const;

 private:
  friend class Document;
  friend struct View;
  Item(const View* view, uint8_t form, uint32_t index) : view_(view), form_(form), index_(index) {}
  const View* view_;
  uint8_t form_;  // a RefForm of view.h
  uint32_t index_;
};

// Whether two items hold the same values: the same kinds, the same decoded strings, the same
// literals of numbers, booleans and date-times, and tables with the same keys. Spelling and
// layout do not count; `1_000` and `1000` do.
bool same_values(const Item& a, const Item& b);

class Document {
 public:
  // Parses `text` (taken over).
  static TomlResult<Document> parse(std::string text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Item root() const;
  std::string_view text() const;
  const SyntaxTree& syntax() const;
  // The text again, from the syntax tree.
  std::string render() const;

 private:
  explicit Document(std::unique_ptr<View> view);
  std::unique_ptr<View> view_;
};

}  // namespace zirm::toml

#endif  // ZIRM_TOML_DOCUMENT_H_
