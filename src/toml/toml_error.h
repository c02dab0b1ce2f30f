// The failure value of the TOML layer: text that is not a TOML 1.0 document, a number the value
// tree cannot hold, or an edit refused. It carries the byte range it concerns; rendering it
// against the text gives the line, the column and a mark under the range.
#ifndef ZIRM_TOML_TOML_ERROR_H_
#define ZIRM_TOML_TOML_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "toml/syntax.h"

namespace zirm::toml {

struct Error {
  // In this order; callers show display(), they do not branch on the kind.
  enum class Kind : uint8_t {
    Encoding,      // not UTF-8
    Syntax,        // not TOML
    Redefinition,  // a key or table defined twice, or a table extended where TOML forbids it
    Depth,         // nested deeper than kMaxDepth
    Size,          // a text over kMaxTextBytes
    Number,        // a number the value tree cannot hold
    Edit,          // an edit of a document refused (edit.h): no range; the message alone says it
  };
  Kind kind = Kind::Syntax;
  std::string message;
  Span span;

  // The framed form (frame_message) against the text the error came from.
  std::string display(std::string_view text) const;
};

template <class T>
using TomlResult = Result<T, Error>;
using TomlStatus = Status<Error>;

// Line and column of byte `offset`, both counted from 1; the column counts characters (bytes
// where the line is not UTF-8 up to the offset).
struct LineColumn {
  uint64_t line;
  uint64_t column;
};
LineColumn line_column(std::string_view text, size_t offset);

// "TOML parse error at line {}, column {}", the line of the text that holds span.begin with a
// mark under the span (at least one character, at most to the line's end), then the message:
//
//   TOML parse error at line 2, column 5
//     |
//   2 | a = 1e999
//     |     ^^^^^
//   floating-point number overflowed
std::string frame_message(std::string_view text, Span span, std::string_view message);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_TOML_ERROR_H_
