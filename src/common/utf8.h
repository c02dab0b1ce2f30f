// UTF-8 by the rules the system's messages follow (those of Rust's std::str::from_utf8): no
// overlong forms, no surrogates, nothing above U+10FFFF.
#ifndef ZIRM_COMMON_UTF8_H_
#define ZIRM_COMMON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/common_error.h"

namespace zirm {

// nullopt when `s` is valid UTF-8, else the InvalidUtf8 failure. Runs of ASCII are checked eight
// bytes at a time.
std::optional<CommonError> check_utf8(std::string_view s);
inline bool is_utf8(std::string_view s) { return !check_utf8(s).has_value(); }
// Appends `s` with each maximal invalid sequence, and an incomplete one at the end, replaced by
// one U+FFFD.
void append_utf8_lossy(std::string_view s, std::string& out);

// Decodes the character at s[i]: its length, or 0 when the bytes there are not valid UTF-8.
size_t decode_utf8_char(std::string_view s, size_t i, uint32_t* cp);

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(uint32_t cp);
// `s` without its trailing (or leading and trailing) white space. A byte that is not valid UTF-8
// counts as text, so trimming never cuts into it.
std::string_view trim_white_space_end(std::string_view s);
std::string_view trim_white_space(std::string_view s);

// Appends the UTF-8 form of a code point (below U+110000, not a surrogate).
void append_utf8(uint32_t cp, std::string& out);
// Writes that form at `out`, which must have room for four bytes; returns its length.
size_t put_utf8(uint32_t cp, char* out);

}  // namespace zirm

#endif  // ZIRM_COMMON_UTF8_H_
