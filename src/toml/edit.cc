#include "toml/edit.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "toml/document.h"
#include "toml/emit.h"
#include "toml/internal/view.h"

namespace zirm::toml {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kRoot = UINT32_MAX;  // the root section, which has no header line

using Path = std::vector<std::string>;

bool has_prefix(const Path& path, KeyPath prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}
bool same_path(const Path& path, KeyPath p) {
  return path.size() == p.size() && has_prefix(path, p);
}

std::string shown(KeyPath path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    append_for_message(path[i], out);
  }
  return out;
}

Err<Error> refused(std::string message) {
  return err(Error{Error::Kind::Edit, std::move(message), {}});
}

Err<Error> refuse(std::string_view what, KeyPath path) {
  return refused(std::string(what) + " `" + shown(path) + "`");
}

}  // namespace

void append_comment_part(std::string_view part, std::string& out) {
  if (part.find('#') == std::string_view::npos) return;
  out += part;
  if (part.back() != '\n') out.push_back('\n');
}

// One line, header or inline-table entry of the document, with the key path it writes.
struct EditDocument::Def {
  enum class Kind : uint8_t { Header, ArrayHeader, Line, Entry };
  Kind kind = Kind::Line;
  uint32_t line = 0;         // the line itself, or the line that holds the entry
  uint32_t section = kRoot;  // Line: the header line of its section
  uint32_t table = kNone;    // Entry: the inline table value that holds it
  uint32_t entry = 0;        // Entry: its index in tree_.entries
  uint32_t value = kNone;    // Line, Entry
  size_t base = 0;           // Line: the length of its section's path; Entry: of its table's path
  Path path;
};

// Where the values of a table are written: a section (from its header line, or the root's) with
// the dotted keys that lead from the section to the table, or an inline table.
struct EditDocument::Home {
  enum class Kind : uint8_t { Section, Inline, Create };
  Kind kind = Kind::Section;
  uint32_t section = kRoot;
  uint32_t table = kNone;
  Path section_path;
  Path prefix;
};

TomlResult<EditDocument> EditDocument::parse(std::string text) {
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<View> view, parse_view(std::move(text)));
  EditDocument doc;
  doc.tree_ = std::move(view->tree);
  for (uint32_t i = 0; i < doc.tree_.lines.size(); ++i) doc.order_.push_back(i);
  const std::string& t = doc.tree_.text;
  const size_t nl = t.find('\n');
  if (nl != std::string::npos && nl > 0 && t[nl - 1] == '\r') doc.line_break_ = "\r\n";
  // The byte order mark stays at the start of the text, whatever line moves.
  if (std::string_view(t).starts_with(kBom)) {
    doc.bom_ = true;
    Span& first = doc.tree_.lines.empty() ? doc.tree_.trailer : doc.tree_.lines[0].pre;
    first.begin += static_cast<uint32_t>(kBom.size());
  }
  return doc;
}

std::string EditDocument::render() const {
  std::string out;
  out.reserve(tree_.text.size() + tree_.extra.size());
  if (bom_) out += kBom;
  bool line_before = false;
  for (uint32_t li : order_) {
    // Only the last line of a text may end without a line break; a line moved from there gets one.
    if (line_before && out.back() != '\n') out += line_break_;
    render_line(tree_, tree_.lines[li], out);
    line_before = true;
  }
  const std::string_view trailer = tree_.view(tree_.trailer);
  if (!trailer.empty() && line_before && out.back() != '\n') out += line_break_;
  out += trailer;
  return out;
}

std::vector<EditDocument::Def> EditDocument::definitions() const {
  std::vector<Def> defs;
  auto key_of = [this](uint32_t first, uint32_t count, Path& out) {
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(tree_.view(tree_.parts[first + i].text));
  };
  // The entries of an inline table, depth first; nesting is bounded by the parser's cap.
  auto add_entries = [&](auto& self, uint32_t line, uint32_t value, const Path& owner) -> void {
    const SyntaxValue& v = tree_.values[value];
    if (v.kind != ValueKind::Table) return;
    for (uint32_t i = 0; i < v.b; ++i) {
      const Entry& e = tree_.entries[v.a + i];
      Def d;
      d.kind = Def::Kind::Entry;
      d.line = line;
      d.table = value;
      d.entry = v.a + i;
      d.value = e.value;
      d.base = owner.size();
      d.path = owner;
      key_of(e.first_part, e.part_count, d.path);
      defs.push_back(d);
      self(self, line, e.value, defs.back().path);
    }
  };
  Path section;
  uint32_t section_line = kRoot;
  for (uint32_t li : order_) {
    const Entry& e = tree_.lines[li];
    Def d;
    d.line = li;
    if (e.kind == EntryKind::Table || e.kind == EntryKind::ArrayOfTables) {
      d.kind = e.kind == EntryKind::Table ? Def::Kind::Header : Def::Kind::ArrayHeader;
      key_of(e.first_part, e.part_count, d.path);
      section = d.path;
      section_line = li;
      defs.push_back(std::move(d));
      continue;
    }
    d.kind = Def::Kind::Line;
    d.section = section_line;
    d.value = e.value;
    d.base = section.size();
    d.path = section;
    key_of(e.first_part, e.part_count, d.path);
    defs.push_back(d);
    Path owner = defs.back().path;
    add_entries(add_entries, li, e.value, owner);
  }
  return defs;
}

EditDocument::Form EditDocument::form(KeyPath path) const { return form_in(definitions(), path); }

EditDocument::Form EditDocument::form_in(const std::vector<Def>& defs, KeyPath path) const {
  bool table = path.empty();
  for (const Def& d : defs) {
    if (same_path(d.path, path)) {
      switch (d.kind) {
        case Def::Kind::ArrayHeader:
          return Form::ArrayOfTables;
        case Def::Kind::Header:
          table = true;
          break;
        default:
          return tree_.values[d.value].kind == ValueKind::Table ? Form::InlineTable : Form::Value;
      }
    } else if (has_prefix(d.path, path)) {
      table = true;
    }
  }
  return table ? Form::Table : Form::Absent;
}

bool EditDocument::unreachable(const std::vector<Def>& defs, KeyPath path) const {
  for (size_t n = 1; n < path.size(); ++n) {
    const Form f = form_in(defs, path.first(n));
    if (f == Form::ArrayOfTables || f == Form::Value) return true;
  }
  return false;
}

std::vector<std::string> EditDocument::keys(KeyPath path) const {
  std::vector<std::string> out;
  for (const Def& d : definitions()) {
    if (d.path.size() <= path.size() || !has_prefix(d.path, path)) continue;
    const std::string& k = d.path[path.size()];
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::optional<std::string> EditDocument::string_at(KeyPath path) const {
  for (const Def& d : definitions()) {
    if ((d.kind == Def::Kind::Line || d.kind == Def::Kind::Entry) && same_path(d.path, path)) {
      const SyntaxValue& v = tree_.values[d.value];
      if (v.kind == ValueKind::String) return std::string(tree_.view(Span{v.a, v.b}));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Span EditDocument::add_text(std::string_view s) {
  const auto begin = static_cast<uint32_t>(tree_.text.size() + tree_.extra.size());
  tree_.extra += s;
  return Span{begin, static_cast<uint32_t>(begin + s.size())};
}

KeyPart EditDocument::fresh_part(std::string_view name, std::string_view pre,
                                 std::string_view post) {
  std::string spelled;
  append_key(name, spelled);
  const std::string laid = std::string(pre) + spelled + std::string(post);
  const Span all = add_text(laid);
  KeyPart p;
  p.begin = all.begin;
  p.raw_begin = all.begin + static_cast<uint32_t>(pre.size());
  p.raw_end = p.raw_begin + static_cast<uint32_t>(spelled.size());
  p.end = all.end;
  p.text = spelled == name ? p.raw() : add_text(name);
  return p;
}

KeyPart EditDocument::respaced_part(const KeyPart& p, std::string_view pre, std::string_view post) {
  const std::string raw(tree_.view(p.raw()));
  const Span all = add_text(std::string(pre) + raw + std::string(post));
  KeyPart q = p;
  q.begin = all.begin;
  q.raw_begin = all.begin + static_cast<uint32_t>(pre.size());
  q.raw_end = q.raw_begin + static_cast<uint32_t>(raw.size());
  q.end = all.end;
  return q;
}

uint32_t EditDocument::add_parts(std::vector<KeyPart> parts) {
  const auto first = static_cast<uint32_t>(tree_.parts.size());
  for (const KeyPart& p : parts) tree_.parts.push_back(p);
  return first;
}

void EditDocument::append_line_comments(const Entry& line, std::string& out) const {
  append_comment_part(tree_.view(line.pre), out);
  append_comment_part(tree_.view(line.post), out);
}

void EditDocument::comments_of(KeyPath path, std::string& out) const {
  for (const Def& d : definitions()) {
    if (d.kind != Def::Kind::Entry && same_path(d.path, path))
      append_line_comments(tree_.lines[d.line], out);
  }
}

std::string EditDocument::trailer() const { return std::string(tree_.view(tree_.trailer)); }

void EditDocument::set_trailer(std::string_view text) { tree_.trailer = add_text(text); }

TomlStatus EditDocument::set_string(KeyPath path, std::string_view text) {
  if (!is_utf8(text)) return refused("a string to write is not UTF-8");
  const std::vector<Def> defs = definitions();
  if (unreachable(defs, path)) return refuse("cannot reach", path);
  for (const Def& d : defs) {
    if ((d.kind != Def::Kind::Line && d.kind != Def::Kind::Entry) || !same_path(d.path, path))
      continue;
    const ValueKind kind = tree_.values[d.value].kind;
    if (kind == ValueKind::Array || kind == ValueKind::Table)
      return refuse("not a scalar value at", path);
    std::string raw;
    append_basic_string(text, raw);
    SyntaxValue v;
    v.kind = ValueKind::String;
    v.form = static_cast<uint8_t>(StringForm::Basic);
    v.raw = add_text(raw);
    const Span decoded = add_text(text);
    v.a = decoded.begin;
    v.b = decoded.end;
    tree_.values.push_back(v);
    const auto index = static_cast<uint32_t>(tree_.values.size() - 1);
    if (d.kind == Def::Kind::Line) {
      tree_.lines[d.line].value = index;
    } else {
      tree_.entries[d.entry].value = index;
    }
    return Unit{};
  }
  return refuse("no value at", path);
}

// Gives an inline table these entries, in this order, in a block of their own.
void EditDocument::replace_inline_entries(uint32_t table, std::vector<Entry> entries) {
  SyntaxValue& v = tree_.values[table];
  const auto first = static_cast<uint32_t>(tree_.entries.size());
  const Entry sentinel = tree_.entries[v.a + v.b];
  for (const Entry& e : entries) tree_.entries.push_back(e);
  tree_.entries.push_back(sentinel);
  v.a = first;
  v.b = static_cast<uint32_t>(entries.size());
}

// Takes (table, entry) pairs out of their inline tables. The blanks before a closing brace stay
// before it, after whatever entry is last now.
void EditDocument::drop_entries(std::vector<std::pair<uint32_t, uint32_t>> gone) {
  std::sort(gone.begin(), gone.end());
  for (size_t i = 0; i < gone.size();) {
    const uint32_t table = gone[i].first;
    const SyntaxValue v = tree_.values[table];
    const std::string tail(tree_.view(tree_.entries[v.a + v.b - 1].post));
    std::vector<Entry> rest;
    for (uint32_t k = 0; k < v.b; ++k) {
      if (i < gone.size() && gone[i].first == table && gone[i].second == v.a + k) {
        ++i;
      } else {
        rest.push_back(tree_.entries[v.a + k]);
      }
    }
    for (Entry& e : rest) e.post = Span{};
    if (!rest.empty()) rest.back().post = add_text(tail);
    replace_inline_entries(table, std::move(rest));
    if (tree_.values[table].b == 0) tree_.entries[tree_.values[table].a].pre = add_text(tail);
  }
}

TomlStatus EditDocument::check_removable(const std::vector<Def>& defs, KeyPath path) const {
  if (path.empty()) return refused("cannot remove the root table");
  if (unreachable(defs, path)) return refuse("cannot reach", path);
  if (form_in(defs, path) == Form::Absent) return refuse("nothing is written at", path);
  return Unit{};
}

TomlStatus EditDocument::remove(KeyPath path, std::string* comments) {
  const std::vector<Def> defs = definitions();
  ZIRM_TRY(check_removable(defs, path));
  std::vector<bool> dropped(tree_.lines.size(), false);
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (table, entry) to drop
  bool dropping_section = false;
  for (const Def& d : defs) {
    switch (d.kind) {
      case Def::Kind::Header:
      case Def::Kind::ArrayHeader:
        dropping_section = has_prefix(d.path, path);
        dropped[d.line] = dropping_section;
        break;
      case Def::Kind::Line:
        dropped[d.line] = dropping_section || has_prefix(d.path, path);
        break;
      case Def::Kind::Entry: {
        // An entry inside a dropped line or a dropped entry goes with it.
        const Path owner(d.path.begin(), d.path.begin() + static_cast<std::ptrdiff_t>(d.base));
        if (!dropped[d.line] && has_prefix(d.path, path) && !has_prefix(owner, path)) {
          entries.emplace_back(d.table, d.entry);
        }
        break;
      }
    }
  }
  std::vector<uint32_t> kept;
  for (uint32_t li : order_) {
    if (!dropped[li]) {
      kept.push_back(li);
    } else if (comments != nullptr) {
      append_line_comments(tree_.lines[li], *comments);
    }
  }
  order_ = std::move(kept);
  drop_entries(std::move(entries));
  return Unit{};
}

std::optional<EditDocument::Home> EditDocument::home_of(KeyPath parent,
                                                        const std::vector<Def>& defs) const {
  Home h;
  if (parent.empty()) return h;  // the root section
  switch (form_in(defs, parent)) {
    case Form::Value:
    case Form::ArrayOfTables:
      return std::nullopt;
    case Form::InlineTable:
      for (const Def& d : defs) {
        if (d.kind != Def::Kind::Header && d.kind != Def::Kind::ArrayHeader &&
            same_path(d.path, parent)) {
          h.kind = Home::Kind::Inline;
          h.table = d.value;
          return h;
        }
      }
      return std::nullopt;
    case Form::Absent:
      h.kind = Home::Kind::Create;
      return h;
    case Form::Table:
      break;
  }
  for (const Def& d : defs) {
    if (d.kind == Def::Kind::Header && same_path(d.path, parent)) {
      h.section = d.line;
      h.section_path = d.path;
      return h;
    }
  }
  // Written by dotted keys: beside the first of them.
  for (const Def& d : defs) {
    if ((d.kind == Def::Kind::Line || d.kind == Def::Kind::Entry) && d.base < parent.size() &&
        has_prefix(d.path, parent)) {
      h.prefix.assign(parent.begin() + static_cast<std::ptrdiff_t>(d.base), parent.end());
      if (d.kind == Def::Kind::Entry) {
        h.kind = Home::Kind::Inline;
        h.table = d.table;
      } else {
        h.section = d.section;
        h.section_path.assign(d.path.begin(), d.path.begin() + static_cast<std::ptrdiff_t>(d.base));
      }
      return h;
    }
  }
  h.kind = Home::Kind::Create;  // only the headers of sub-tables write it
  return h;
}

// A key/value pair that writes the moved item from an enclosing table, as it will be written at the
// new place: in line form, the keys that lead there, then the rest of its own keys.
struct EditDocument::Moved {
  Entry line;
  bool was_entry = false;
};

// The refusals that the two paths meet as the document writes them now.
TomlStatus EditDocument::check_move_paths(const std::vector<Def>& defs, KeyPath from,
                                          KeyPath to) const {
  if (unreachable(defs, from)) return refuse("cannot reach", from);
  if (unreachable(defs, to)) return refuse("cannot reach", to);
  if (form_in(defs, from) == Form::Absent) return refuse("nothing is written at", from);
  if (form_in(defs, to) != Form::Absent) return refuse("something is already written at", to);
  if (has_prefix(Path(to.begin(), to.end()), from))
    return refuse("cannot move a table into itself:", to);
  return Unit{};
}

// A parent table that gets a header of its own must not be under a value, an inline table or an
// array of tables.
TomlStatus EditDocument::check_new_header(const std::vector<Def>& defs, KeyPath parent) const {
  for (size_t n = 1; n < parent.size(); ++n) {
    const Form f = form_in(defs, parent.first(n));
    if (f != Form::Absent && f != Form::Table) return refuse("cannot give a header to", parent);
  }
  return Unit{};
}

// Each header of the item names `to` where it named `from`, keeping the blanks around the key.
void EditDocument::rename_headers(const std::vector<const Def*>& headers, KeyPath from,
                                  KeyPath to) {
  for (const Def* h : headers) {
    Entry& line = tree_.lines[h->line];
    std::vector<KeyPart> parts;
    const KeyPart first = tree_.parts[line.first_part];
    const KeyPart last_named = tree_.parts[line.first_part + from.size() - 1];
    for (size_t i = 0; i < to.size(); ++i) {
      parts.push_back(fresh_part(to[i], i == 0 ? tree_.view(first.pre()) : "",
                                 i + 1 == to.size() ? tree_.view(last_named.post()) : ""));
    }
    for (size_t i = from.size(); i < line.part_count; ++i)
      parts.push_back(tree_.parts[line.first_part + i]);
    line.part_count = static_cast<uint8_t>(parts.size());
    line.first_part = add_parts(std::move(parts));
  }
}

// The pair `d` (a line or an inline entry, `named` of whose keys name the item) rewritten in line
// form with `lead` for those keys.
EditDocument::Moved EditDocument::moved_pair(const Def& d, size_t named, const Path& lead) {
  const bool is_entry = d.kind == Def::Kind::Entry;
  const Entry source = is_entry ? tree_.entries[d.entry] : tree_.lines[d.line];
  const KeyPart first = tree_.parts[source.first_part];
  const KeyPart last_named = tree_.parts[source.first_part + named - 1];
  const bool rest = named < source.part_count;
  std::vector<KeyPart> parts;
  for (size_t i = 0; i < lead.size(); ++i) {
    std::string_view pre = i == 0 && !is_entry ? tree_.view(first.pre()) : "";
    std::string_view post = i + 1 == lead.size() && !rest ? tree_.view(last_named.post()) : "";
    parts.push_back(fresh_part(lead[i], pre, post));
  }
  for (size_t i = named; i < source.part_count; ++i)
    parts.push_back(tree_.parts[source.first_part + i]);
  Moved m;
  m.was_entry = is_entry;
  m.line = source;
  m.line.kind = EntryKind::KeyValue;
  m.line.part_count = static_cast<uint8_t>(parts.size());
  m.line.first_part = add_parts(std::move(parts));
  if (is_entry) {
    m.line.pre = Span{};
    m.line.post = add_text(line_break_);
  }
  return m;
}

// Takes the item's pairs out of the lines and inline tables that hold them, and gives them back
// as they will be written at the new place, in their order.
std::vector<EditDocument::Moved> EditDocument::take_pairs(const std::vector<const Def*>& items,
                                                          size_t from_size, const Path& lead) {
  std::vector<Moved> moved;
  std::vector<std::pair<uint32_t, uint32_t>> emptied;  // (table, entry) that leave an inline table
  std::vector<bool> leaving(tree_.lines.size(), false);
  for (const Def* d : items) {
    moved.push_back(moved_pair(*d, from_size - d->base, lead));
    if (d->kind == Def::Kind::Entry) {
      emptied.emplace_back(d->table, d->entry);
    } else {
      leaving[d->line] = true;
    }
  }
  std::vector<uint32_t> kept;
  for (uint32_t li : order_) {
    if (!leaving[li]) kept.push_back(li);
  }
  order_ = std::move(kept);
  drop_entries(std::move(emptied));
  return moved;
}

// A [header] for `parent` at the end of the document, which becomes its home.
void EditDocument::add_home_header(KeyPath parent, Home& home) {
  Entry header;
  header.kind = EntryKind::Table;
  std::vector<KeyPart> parts;
  for (const std::string& k : parent) parts.push_back(fresh_part(k, "", ""));
  header.part_count = static_cast<uint8_t>(parts.size());
  header.first_part = add_parts(std::move(parts));
  header.pre = order_.empty() ? Span{} : add_text(line_break_);
  header.post = add_text(line_break_);
  tree_.lines.push_back(header);
  const auto index = static_cast<uint32_t>(tree_.lines.size() - 1);
  order_.push_back(index);
  home.kind = Home::Kind::Section;
  home.section = index;
  home.section_path.assign(parent.begin(), parent.end());
}

// The pairs as entries at the end of the inline table `table`; the comments of lines, which
// cannot stand inside braces, go to `comments`.
void EditDocument::append_to_inline(uint32_t table, const std::vector<Moved>& moved,
                                    std::string* comments) {
  const SyntaxValue v = tree_.values[table];
  std::vector<Entry> entries;
  for (uint32_t k = 0; k < v.b; ++k) entries.push_back(tree_.entries[v.a + k]);
  const std::string tail(v.b > 0 ? tree_.view(tree_.entries[v.a + v.b - 1].post)
                                 : tree_.view(tree_.entries[v.a].pre));
  for (const Moved& m : moved) {
    if (!m.was_entry && comments != nullptr) append_line_comments(m.line, *comments);
    Entry e = m.line;
    e.pre = Span{};
    // Inside braces a pair starts after a blank.
    std::vector<KeyPart> parts;
    const KeyPart& first = tree_.parts[e.first_part];
    parts.push_back(respaced_part(first, " ", std::string(tree_.view(first.post()))));
    for (uint32_t i = 1; i < e.part_count; ++i) parts.push_back(tree_.parts[e.first_part + i]);
    e.first_part = add_parts(std::move(parts));
    if (tree_.view(e.value_pre).empty()) e.value_pre = add_text(" ");
    entries.push_back(e);
  }
  for (Entry& e : entries) e.post = Span{};
  entries.back().post = add_text(tail.empty() ? " " : tail);
  replace_inline_entries(table, std::move(entries));
  const SyntaxValue& now = tree_.values[table];
  tree_.entries[now.a + now.b].pre = Span{};  // the blanks of an empty table moved before the brace
}

// The pairs as lines of the section `home`: after the last pair that writes `parent`, or after
// the section's last pair.
void EditDocument::insert_into_section(const Home& home, KeyPath parent,
                                       const std::vector<Moved>& moved) {
  size_t at = 0;
  if (home.section != kRoot) {
    at = static_cast<size_t>(std::find(order_.begin(), order_.end(), home.section) -
                             order_.begin()) +
         1;
  }
  size_t end = at, last = SIZE_MAX;
  for (; end < order_.size(); ++end) {
    const Entry& line = tree_.lines[order_[end]];
    if (line.kind != EntryKind::KeyValue) break;
    Path path = home.section_path;
    for (uint32_t i = 0; i < line.part_count; ++i)
      path.emplace_back(tree_.view(tree_.parts[line.first_part + i].text));
    if (has_prefix(path, parent)) last = end;
  }
  at = last == SIZE_MAX ? end : last + 1;
  for (const Moved& m : moved) {
    tree_.lines.push_back(m.line);
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at++),
                  static_cast<uint32_t>(tree_.lines.size() - 1));
  }
}

void EditDocument::writers_of(const std::vector<Def>& defs, KeyPath from,
                              std::vector<const Def*>& headers, std::vector<const Def*>& items) {
  for (const Def& d : defs) {
    if (!has_prefix(d.path, from)) continue;
    if (d.kind == Def::Kind::Header || d.kind == Def::Kind::ArrayHeader) {
      headers.push_back(&d);
    } else if (d.base < from.size()) {
      items.push_back(&d);
    }
  }
}

TomlStatus EditDocument::move(KeyPath from, KeyPath to, std::string* comments) {
  if (from.empty() || to.empty()) return refused("cannot move the root table");
  for (const std::string& k : to) {
    if (!is_utf8(k)) return refused("a key to write is not UTF-8");
  }
  const std::vector<Def> defs = definitions();
  ZIRM_TRY(check_move_paths(defs, from, to));
  const KeyPath parent = to.first(to.size() - 1);
  std::optional<Home> home = home_of(parent, defs);
  if (!home) return refuse("cannot hold a new key:", parent);

  std::vector<const Def*> headers, items;
  writers_of(defs, from, headers, items);
  if (!headers.empty() && home->kind == Home::Kind::Inline) {
    return refuse("cannot move tables with headers into the inline table", parent);
  }
  if (home->kind == Home::Kind::Create && !items.empty()) ZIRM_TRY(check_new_header(defs, parent));
  Path lead = home->prefix;  // the keys that lead from the new home to the item
  lead.push_back(to.back());
  auto too_deep = [&](const std::vector<const Def*>& ds, size_t new_prefix) {
    return std::any_of(ds.begin(), ds.end(), [&](const Def* d) {
      return d->path.size() - from.size() + new_prefix > static_cast<size_t>(kMaxDepth);
    });
  };
  if (too_deep(headers, to.size()) || too_deep(items, lead.size())) {
    return refuse("nested too deep:", to);
  }

  // Headers are renamed where they stand; pairs leave their places and are written at the new.
  rename_headers(headers, from, to);
  const std::vector<Moved> moved = take_pairs(items, from.size(), lead);
  if (moved.empty()) return Unit{};
  if (home->kind == Home::Kind::Create) add_home_header(parent, *home);
  if (home->kind == Home::Kind::Inline) {
    append_to_inline(home->table, moved, comments);
  } else {
    insert_into_section(*home, parent, moved);
  }
  return Unit{};
}

}  // namespace zirm::toml
