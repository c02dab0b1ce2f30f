#include "eval/internal/markup_table.h"

#include <utf8proc.h>

#include <algorithm>

#include "common/utf8.h"

namespace zirm::eval {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The characters beyond the controls that are shown as \u escapes: the bidirectional controls,
// which reorder the text around them, and the line and paragraph separators, at which a reader
// that splits text into lines (Python's str.splitlines) would break a row in two.
bool is_escaped_format(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Width of one character; `controls` is what a control character counts.
size_t char_width(uint32_t cp, size_t controls) {
  if (is_control(cp)) return controls;
  if (cp < 0xA1) return 1;
  const auto c = static_cast<utf8proc_int32_t>(cp);
  // Format characters take no column, whatever the width tables say of some (the soft hyphen).
  if (utf8proc_category(c) == UTF8PROC_CATEGORY_CF) return 0;
  const int w = utf8proc_charwidth(c);
  return w < 0 ? 0 : static_cast<size_t>(w);
}

void append_hex(uint32_t value, int digits, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Calls `each(bytes, code point, valid)` for each character; an invalid byte stands alone, as
// U+FFFD with `valid` false.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decode_utf8_char(text, i, &cp);
    const bool valid = n != 0;
    if (!valid) {
      n = 1;
      cp = 0xFFFD;
    }
    each(text.substr(i, n), cp, valid);
    i += n;
  }
}

// A cell made fit for one line of the table, cut to the column's maximum. A terminal acts on
// control characters (an escape sequence can hide the rows after it), bidirectional controls
// reorder what follows them and line separators split a row, so every one is shown as a visible
// escape before anything is measured or cut: C0 and C1 controls, DEL and bytes that are not UTF-8
// as \x{2 hex digits}, the others as \u{4 hex digits}.
std::string prepare(std::string_view text, const std::optional<size_t>& max_width) {
  std::string escaped;
  escaped.reserve(text.size());
  for_each_char(text, [&](std::string_view bytes, uint32_t cp, bool valid) {
    if (cp == '\n' || cp == '\r') {
      escaped.push_back(' ');
    } else if (cp == '|') {
      escaped += "\\|";
    } else if (!valid || is_control(cp)) {
      escaped += "\\x";
      append_hex(valid ? cp : static_cast<unsigned char>(bytes[0]), 2, escaped);
    } else if (is_escaped_format(cp)) {
      escaped += "\\u";
      append_hex(cp, 4, escaped);
    } else {
      escaped.append(bytes);
    }
  });
  if (!max_width || display_width(escaped) <= *max_width) return escaped;
  if (*max_width == 0) return {};
  const size_t budget = *max_width - 1;
  std::string cut;
  size_t used = 0;
  bool full = false;
  for_each_char(escaped, [&](std::string_view bytes, uint32_t cp, bool) {
    if (full) return;
    const size_t w = char_width(cp, 0);
    if (used + w > budget) {
      full = true;
      return;
    }
    used += w;
    cut.append(bytes);
  });
  cut.append(kEllipsis);
  return cut;
}

void append_spaces(size_t n, std::string& out) { out.append(n, ' '); }

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for_each_char(text, [&](std::string_view, uint32_t cp, bool) { width += char_width(cp, 1); });
  return width;
}

std::string render_table(std::span<const TableColumn> columns,
                         std::span<const std::vector<std::string>> rows) {
  if (columns.empty()) return {};
  const size_t n = columns.size();
  // Line 0 is the header; each cell with its display width.
  std::vector<std::vector<std::pair<std::string, size_t>>> lines(rows.size() + 1);
  std::vector<size_t> widths(n, 3);
  for (size_t line = 0; line < lines.size(); ++line) {
    lines[line].reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string_view text;
      if (line == 0)
        text = columns[i].header;
      else if (i < rows[line - 1].size())
        text = rows[line - 1][i];
      std::string cell = prepare(text, columns[i].max_width);
      const size_t w = display_width(cell);
      widths[i] = std::max(widths[i], w);
      lines[line].emplace_back(std::move(cell), w);
    }
  }
  std::string out;
  auto content_line = [&](const std::vector<std::pair<std::string, size_t>>& cells) {
    out.push_back('|');
    for (size_t i = 0; i < n; ++i) {
      const size_t pad = widths[i] - std::min(widths[i], cells[i].second);
      size_t left = 0;
      if (columns[i].align == Align::Right)
        left = pad;
      else if (columns[i].align == Align::Center)
        left = pad / 2;
      out.push_back(' ');
      append_spaces(left, out);
      out += cells[i].first;
      append_spaces(pad - left, out);
      out += " |";
    }
    out.push_back('\n');
  };
  content_line(lines[0]);
  out.push_back('|');
  for (size_t i = 0; i < n; ++i) {
    const size_t w = widths[i];
    out.push_back(' ');
    switch (columns[i].align) {
      case Align::Left:
        out.append(w, '-');
        break;
      case Align::Center:
        out.push_back(':');
        out.append(w - 2, '-');
        out.push_back(':');
        break;
      case Align::Right:
        out.append(w - 1, '-');
        out.push_back(':');
        break;
    }
    out += " |";
  }
  out.push_back('\n');
  for (size_t line = 1; line < lines.size(); ++line) content_line(lines[line]);
  return out;
}

}  // namespace zirm::eval
