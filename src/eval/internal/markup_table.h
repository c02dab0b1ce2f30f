// A Markdown pipe table padded to display widths: columns (header, alignment, an optional
// maximum width in display columns) and rows of cell texts become one text, each line ended by
// "\n". A pure function: no state, no input or output, any input accepted.
//
// Display width is measured in terminal columns under Unicode's East Asian Width in a
// non-East-Asian context: wide and fullwidth characters and emoji presentation count 2,
// ambiguous ones 1, combining marks, format characters (category Cf, the soft hyphen included)
// and other zero-width characters 0, everything else 1; every character below U+00A1 counts 1,
// controls included. While a cell is cut, controls (below U+0020 and U+007F to U+009F) count 0.
// A byte that is not valid UTF-8 counts 1.
#ifndef ZIRM_EVAL_INTERNAL_MARKUP_TABLE_H_
#define ZIRM_EVAL_INTERNAL_MARKUP_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirm::eval {

enum class Align : uint8_t { Left, Center, Right };

struct TableColumn {
  std::string_view header;
  Align align = Align::Left;
  // Cells (and the header) wider than this are cut to max_width - 1 columns and "…".
  std::optional<size_t> max_width;
};

// The display width of a whole text.
size_t display_width(std::string_view text);

// No columns: the empty text. Otherwise the header line, the separator line and one line per
// row. Before a cell is measured or cut, line feeds and carriage returns in it become spaces, "|"
// becomes "\|", every other control character (C0, DEL, C1) and every byte that is not UTF-8
// becomes \x and two hex digits ("\x1b"), and every bidirectional control (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028,
// U+2029) \u and four ("\u202e"): nothing in the table can steer a terminal, reorder its lines or
// break a row in two. A row's missing cells are empty and its surplus cells dropped; no column is
// narrower than 3.
std::string render_table(std::span<const TableColumn> columns,
                         std::span<const std::vector<std::string>> rows);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_MARKUP_TABLE_H_
