/*
 * Renders a parsed TOML syntax tree back to text, gives read access to its values through Item
 * handles, and formats parse errors as a framed source excerpt. Rendering walks the tree's
 * top-level lines and writes the whitespace and comment spans each entry records around its keys
 * and values. An Item is a small handle into the View a Document owns, so it depends on that
 * Document staying alive. Its form_ says whether index_ names a raw syntax value, a resolved table
 * or an array of tables, and each accessor switches on that form. Error display turns a span into
 * a line and column and draws carets under the span.
 */
#include "toml/document.h"

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "toml/internal/view.h"

namespace zirm::toml {

namespace {

// Writes part_count key parts starting at first_part, each from its source span, with dots between
// them.
void render_key(const SyntaxTree& t, const Entry& e, std::string& out) {
  for (uint32_t i = 0; i < e.part_count; ++i) {
    if (i) out.push_back('.');
    const KeyPart& p = t.parts[e.first_part + i];
    out += t.view(Span{p.begin, p.end});
  }
}

// Recursion is bounded by the depth cap the parser enforces.
void render_value(const SyntaxTree& t, uint32_t index, std::string& out) {
  // For arrays and inline tables, a is the first child's index and b the child count; other kinds
  // are copied from their raw span.
  const SyntaxValue& v = t.values[index];
  if (v.kind == ValueKind::Array) {
    out.push_back('[');
    for (uint32_t i = 0; i < v.b; ++i) {
      const Element& el = t.elements[v.a + i];
      out += t.view(el.pre);
      render_value(t, el.value, out);
      out += t.view(el.post);
      // The comma is a flag on each element, so a trailing comma after the last element is kept.
      if (el.comma) out.push_back(',');
    }
    // One extra element follows the last, and its pre span holds the text before the closing
    // bracket; an empty array still reads elements[a].
    out += t.view(t.elements[v.a + v.b].pre);
    out.push_back(']');
  } else if (v.kind == ValueKind::Table) {
    out.push_back('{');
    for (uint32_t i = 0; i < v.b; ++i) {
      const Entry& e = t.entries[v.a + i];
      render_key(t, e, out);
      out.push_back('=');
      out += t.view(e.value_pre);
      render_value(t, e.value, out);
      out += t.view(e.post);
      // Inline-table commas are written only between members, never after the last one.
      if (i + 1 < v.b) out.push_back(',');
    }
    // As with arrays, an extra entry after the last member carries the text before the closing
    // brace.
    out += t.view(t.entries[v.a + v.b].pre);
    out.push_back('}');
  } else {
    out += t.view(v.raw);
  }
}

}  // namespace

// Writes one top-level entry: its leading span, then key=value, a [table] or an [[array]] header,
// then its trailing span; a Sentinel writes only the two spans.
void render_line(const SyntaxTree& t, const Entry& e, std::string& out) {
  out += t.view(e.pre);
  switch (e.kind) {
    case EntryKind::KeyValue:
      render_key(t, e, out);
      out.push_back('=');
      out += t.view(e.value_pre);
      render_value(t, e.value, out);
      break;
    case EntryKind::Table:
      out.push_back('[');
      render_key(t, e, out);
      out.push_back(']');
      break;
    case EntryKind::ArrayOfTables:
      out += "[[";
      render_key(t, e, out);
      out += "]]";
      break;
    case EntryKind::Sentinel:
      break;
  }
  out += t.view(e.post);
}

void render(const SyntaxTree& t, std::string& out) {
  for (size_t i = 0; i < t.lines.size(); ++i) render_line(t, t.lines[i], out);
  // The trailer is whatever text follows the last line.
  out += t.view(t.trailer);
}

// --- Items. ---

ValueKind Item::kind() const {
  // Resolved tables always report Table, and the fallback form, an array of tables, always reports
  // Array.
  switch (form_) {
    case kNodeRef:
      return view_->tree.values[index_].kind;
    case kTableRef:
      return ValueKind::Table;
    default:
      return ValueKind::Array;
  }
}

Span Item::span() const {
  switch (form_) {
    case kNodeRef:
      return view_->tree.values[index_].raw;
    case kTableRef:
      return view_->tables[index_].span;
    default:
      return view_->arrays[index_].span;
  }
}

std::string_view Item::text() const {
  // Only syntax nodes have text; strings return the span a..b instead of their raw span.
  if (form_ != kNodeRef) return {};
  const SyntaxValue& v = view_->tree.values[index_];
  if (v.kind == ValueKind::String) return view_->tree.view(Span{v.a, v.b});
  return view_->tree.view(v.raw);
}

// Resolved tables and table arrays report form 0.
uint8_t Item::form() const { return form_ == kNodeRef ? view_->tree.values[index_].form : 0; }

size_t Item::size() const {
  switch (form_) {
    case kNodeRef: {
      const SyntaxValue& v = view_->tree.values[index_];
      // A node counts children only when it is an array; every other node reports 0.
      return v.kind == ValueKind::Array ? v.b : 0;
    }
    case kTableRef:
      return view_->tables[index_].count;
    default:
      return view_->arrays[index_].tables.size();
  }
}

Item Item::element(size_t i) const {
  // For a table array, element i is a resolved table; any other form must be an array node whose
  // elements run contiguously from a.
  if (form_ == kTableArrayRef) return view_->item(kTableRef, view_->arrays[index_].tables[i]);
  const SyntaxValue& v = view_->tree.values[index_];
  return view_->node_item(view_->tree.elements[v.a + i].value);
}

std::string_view Item::key(size_t i) const {
  // A table's members are a contiguous run starting at first; i must be below count, and this item
  // must be a table reference.
  return view_->key_text(view_->members[view_->tables[index_].first + i]);
}

Span Item::key_span(size_t i) const {
  const Member& m = view_->members[view_->tables[index_].first + i];
  return view_->tree.parts[m.key_part].raw();
}

Item Item::member(size_t i) const {
  const Member& m = view_->members[view_->tables[index_].first + i];
  return view_->item(m.form(), m.index());
}

void Item::prefetch_member(size_t i) const {
  const Member& m = view_->members[view_->tables[index_].first + i];
  // Only issues cache hints for the key text and the member's target record; nothing is read or
  // checked.
  __builtin_prefetch(view_->tree.view(m.key).data());
  switch (m.form()) {
    case kNodeRef:
      __builtin_prefetch(&view_->tree.values[m.index()]);
      break;
    case kTableRef:
      __builtin_prefetch(&view_->tables[m.index()]);
      break;
    default:
      __builtin_prefetch(&view_->arrays[m.index()]);
  }
}

std::optional<Item> Item::find(std::string_view key) const {
  // Only resolved tables can be searched; every other form yields nullopt.
  if (form_ != kTableRef) return std::nullopt;
  const TableInfo& t = view_->tables[index_];
  const Member* first = view_->members.data() + t.first;
  const Member* last = first + t.count;
  // Binary search relies on each table's members being sorted by key text; with equal keys the
  // first one is found.
  const Member* it = std::lower_bound(
      first, last, key,
      [this](const Member& m, std::string_view k) { return view_->key_text(m) < k; });
  if (it == last || view_->key_text(*it) != key) return std::nullopt;
  return view_->item(it->form(), it->index());
}

// Recursion is bounded by the depth cap the parser enforces.
bool same_values(const Item& a, const Item& b) {
  // Compares kind, shape and text, not spans; tables compare member by member in sorted key order,
  // and scalars compare text, so 1 and +1 differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same_values(a.element(i), b.element(i))) return false;
      }
      return true;
    case ValueKind::Table:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a.key(i) != b.key(i) || !same_values(a.member(i), b.member(i))) return false;
      }
      return true;
    default:
      return a.text() == b.text();
  }
}

// --- Documents. ---

Document::Document(std::unique_ptr<View> view) : view_(std::move(view)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

TomlResult<Document> Document::parse(std::string text) {
  // A parse failure is returned unchanged; on success the Document takes ownership of the View.
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<View> view, parse_view(std::move(text)));
  return Document(std::move(view));
}

// Table 0 is the root table.
Item Document::root() const { return view_->item(kTableRef, 0); }
std::string_view Document::text() const { return view_->tree.text; }
const SyntaxTree& Document::syntax() const { return view_->tree; }

std::string Document::render() const {
  std::string out;
  out.reserve(view_->tree.text.size());
  toml::render(view_->tree, out);
  return out;
}

// --- Errors. ---

LineColumn line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::string_view before = text.substr(line_start, offset - line_start);
  uint64_t column = before.size();
  if (is_utf8(before)) {
    column = 0;
    for (unsigned char c : before) column += (c & 0xc0) != 0x80;
  }
  return LineColumn{line, column + 1};
}

namespace {

// How many characters of the line a frame shows before the span and from it on.
constexpr size_t kShownBefore = 60;
constexpr size_t kShownFrom = 100;

// Appends the characters of `s` with control characters escaped; returns how many characters the
// appended text takes on screen, counting one per character.
size_t append_shown(std::string_view s, std::string& out) {
  // Tabs become one space so the caret row lines up; width counts lead bytes of the appended text,
  // so an escape counts at its escaped length.
  size_t width = 0, i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    // An undecodable byte advances by one, so the loop always makes progress.
    if (len == 0) len = 1;
    const size_t before = out.size();
    if (cp == '\t') {
      out.push_back(' ');
    } else {
      append_for_message(s.substr(i, len), out);
    }
    for (size_t k = before; k < out.size(); ++k) width += (out[k] & 0xc0) != 0x80;
    i += len;
  }
  return width;
}

// The byte offset `chars` characters back from `end` in `s`, not before `begin`.
size_t back_chars(std::string_view s, size_t begin, size_t end, size_t chars) {
  // Each step skips continuation bytes so it lands on a character start, and stepping stops at
  // begin even if chars remain.
  while (end > begin && chars > 0) {
    --end;
    while (end > begin && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
    --chars;
  }
  return end;
}

size_t forward_chars(std::string_view s, size_t begin, size_t end, size_t chars) {
  while (begin < end && chars > 0) {
    ++begin;
    while (begin < end && (static_cast<unsigned char>(s[begin]) & 0xc0) == 0x80) ++begin;
    --chars;
  }
  return begin;
}

}  // namespace

// Shows the line holding span.begin, cut to 60 characters before and 100 from it with ellipses
// where cut. The caret row follows, and even an empty or reversed span gets one caret.
std::string frame_message(std::string_view text, Span span, std::string_view message) {
  const size_t begin = std::min<size_t>(span.begin, text.size());
  const LineColumn lc = line_column(text, begin);
  size_t line_start = 0;
  if (begin > 0) {
    // The search starts at begin-1, so a span starting on a newline belongs to the line that
    // newline ends.
    const size_t nl = text.rfind('\n', begin - 1);
    line_start = nl == std::string_view::npos ? 0 : nl + 1;
  }
  size_t line_end = text.find('\n', begin);
  if (line_end == std::string_view::npos) line_end = text.size();
  // The CR is trimmed only when it is not before begin, which keeps line_end from dropping below
  // begin when the span starts at the newline.
  if (line_end > line_start && text[line_end - 1] == '\r' && line_end - 1 >= begin) --line_end;

  const std::string number = std::to_string(lc.line);
  const std::string gutter(number.size() + 1, ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(lc.column);
  out += "\n" + gutter + "|\n" + number + " | ";
  const size_t shown_begin = back_chars(text, line_start, begin, kShownBefore);
  const size_t shown_end = forward_chars(text, begin, line_end, kShownFrom);
  size_t caret_at = 0;
  if (shown_begin > line_start) {
    out += "\xe2\x80\xa6";
    // The ellipsis takes one screen column.
    caret_at = 1;
  }
  caret_at += append_shown(text.substr(shown_begin, begin - shown_begin), out);
  // mark_end is clamped to between begin and shown_end, so a span running past the shown text is
  // marked only as far as it is shown.
  const size_t mark_end = std::min<size_t>(std::max<size_t>(span.end, begin), shown_end);
  std::string marked;
  size_t caret_len = append_shown(text.substr(begin, mark_end - begin), marked);
  out += marked;
  append_shown(text.substr(mark_end, shown_end - mark_end), out);
  if (shown_end < line_end) out += "\xe2\x80\xa6";
  out += "\n" + gutter + "|";
  // The extra space matches the one after the bar in the source row.
  out.append(caret_at + 1, ' ');
  out.append(std::max<size_t>(caret_len, 1), '^');
  out += "\n";
  out.append(message);
  return out;
}

std::string Error::display(std::string_view text) const {
  return frame_message(text, span, message);
}

}  // namespace zirm::toml
