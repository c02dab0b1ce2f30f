// The positioned view of a document, built by the parser beside the syntax tree: every table with
// its keys in ascending byte order, every array of tables with its element tables.
#ifndef ZIRM_TOML_INTERNAL_VIEW_H_
#define ZIRM_TOML_INTERNAL_VIEW_H_

#include <cstdint>
#include <vector>

#include "toml/document.h"
#include "toml/syntax.h"

namespace zirm::toml {

// What an Item or a member refers to.
enum RefForm : uint8_t {
  kNodeRef,        // a syntax value that is a scalar or an inline array
  kTableRef,       // a table of the view (an inline table included)
  kTableArrayRef,  // an array of tables
};

// How a table came to be, which decides what may still add to it.
enum TableFlags : uint8_t {
  kImplicit = 0,
  kHeader = 1,  // defined by its own [header] (or an element of an array of tables)
  kDotted = 2,  // made or extended by dotted keys: no header may define it afterwards
  kInline = 4,  // an inline table: nothing outside its braces adds to it
};

struct TableInfo {
  uint32_t first = 0;  // members, once the view is complete
  uint32_t count = 0;
  Span span;
  uint8_t depth = 0;
  uint8_t flags = kImplicit;
};

// A key of a table: the key part that names it, what it refers to (a RefForm in the top two
// bits, an index below), and the key's text, kept here so that reading a table's keys need not
// reach into the key parts.
struct Member {
  uint32_t key_part = 0;
  uint32_t ref = 0;
  Span key;
  uint8_t form() const { return form_of(ref); }
  uint32_t index() const { return index_of(ref); }
  static uint8_t form_of(uint32_t ref) { return static_cast<uint8_t>(ref >> 30); }
  static uint32_t index_of(uint32_t ref) { return ref & ((uint32_t{1} << 30) - 1); }
  static uint32_t make_ref(uint8_t form, uint32_t index) { return uint32_t{form} << 30 | index; }
};

struct TableArray {
  Span span;
  uint8_t depth = 0;
  std::vector<uint32_t> tables;
};

struct View {
  SyntaxTree tree;
  Chunked<TableInfo> tables;    // 0 is the root
  std::vector<Member> members;  // grouped by table, each group in ascending key order
  std::vector<TableArray> arrays;

  std::string_view key_text(const Member& m) const { return tree.view(m.key); }
  Item item(uint8_t form, uint32_t index) const { return Item(this, form, index); }
  // The item of a syntax value: its table for an inline table.
  Item node_item(uint32_t node) const {
    const SyntaxValue& v = tree.values[node];
    return v.kind == ValueKind::Table ? Item(this, kTableRef, v.c) : Item(this, kNodeRef, node);
  }
};

// Parses `text` into a complete view; defined in parser.cc.
TomlResult<std::unique_ptr<View>> parse_view(std::string text);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_INTERNAL_VIEW_H_
