// One value met by a section reader, on either road: an item of a parsed document (the file road:
// positions, number literals converted when read) or a value of a merged value tree (the value
// road: no positions, integers already signed 64-bit). The file road reads a document as the
// configuration reads its layers, or as a plain data file is read (section_reader.h tells how they
// differ).
//
// A Node borrows what it views: the document or the value tree must outlive it.
#ifndef ZIRM_CONFIG_NODE_H_
#define ZIRM_CONFIG_NODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/function_ref.h"
#include "config/core_error.h"
#include "toml/document.h"
#include "toml/number.h"
#include "toml/value.h"

namespace zirm::config {

// The private key under which the file road presents a date-time as a one-entry table.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

class Node;

// How the file road reads a document: as a configuration layer, or as a plain data file (an
// evaluation case).
enum class FileRoad : uint8_t { Config, Plain };

// One key of a table with its value.
struct Member {
  std::string_view key;
  const Node& value;
  // Where the key is written (file road only), found when a message needs it: key `index` of
  // `table`, else `span`.
  std::optional<toml::Item> table;
  size_t index = 0;
  std::optional<toml::Span> span;

  std::optional<toml::Span> key_span() const {
    return table ? std::optional<toml::Span>(table->key_span(index)) : span;
  }
};

class Node {
 public:
  explicit Node(toml::Item item, FileRoad road = FileRoad::Config) : item_(item), road_(road) {}
  explicit Node(const toml::Value& value) : value_(&value) {}

  bool on_file_road() const { return value_ == nullptr; }
  // The file road of a plain data file; its elements and members are read on it too.
  bool on_plain_road() const { return on_file_road() && road_ == FileRoad::Plain; }
  // The kind as written; a date-time stays a date-time here, and each reader presents it as its
  // road does.
  toml::ValueKind kind() const;
  std::optional<toml::Span> span() const;
  // String: the text. Datetime: the date-time as written.
  std::string_view text() const;
  bool boolean() const;
  // Integer: the value ("integer number overflowed" for a literal beyond 128 bits).
  CoreResult<toml::Integer> integer() const;
  // Float: the value ("floating-point number overflowed" for a literal beyond the double range).
  CoreResult<double> floating() const;

  // Array: the number of elements and element i. Table: the number of keys.
  size_t size() const;
  Node element(size_t i) const;
  // Calls `f` with each key of a table, in ascending byte order, until it fails. A date-time on
  // the file road is a table of one key, kDatetimeKey, whose value is its text.
  CoreStatus each_member(FunctionRef<CoreStatus(const Member&)> f) const;

  // The file road's text presentation of a date-time: a string holding its text.
  Node datetime_text() const {
    Node n = *this;
    n.as_text_ = true;
    return n;
  }

 private:
  std::optional<toml::Item> item_;
  const toml::Value* value_ = nullptr;
  FileRoad road_ = FileRoad::Config;
  bool as_text_ = false;
};

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_NODE_H_
