// Small text helpers shared by the codecs' messages.
#ifndef ZIRM_COMMON_TEXT_H_
#define ZIRM_COMMON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zirm {

// Appends `s` between double quotes with the escapes of a debug rendering: \" \\ \n \r \t \0 and
// \u{hex} for other control characters. Invalid UTF-8 bytes are shown as \x{hex}.
void append_debug_quoted(std::string_view s, std::string& out);
std::string debug_quoted(std::string_view s);

// How much of an outside text a message quotes: texts longer than this many characters are cut
// there and marked with "…", so that a hostile key or value cannot make a message of any size.
inline constexpr size_t kMessageTextChars = 128;
// The debug rendering of at most the first kMessageTextChars characters of `s`.
void append_debug_quoted_capped(std::string_view s, std::string& out);
// `s` as a message quotes it between backquotes: as it stands, except that control characters
// (C0, DEL and C1) are written \u{hex}, invalid UTF-8 bytes \x{hex}, and at most the first
// kMessageTextChars characters are kept.
void append_for_message(std::string_view s, std::string& out);
std::string for_message(std::string_view s);
// The same escapes, nothing cut: for a path a message must name whole.
void append_escaped(std::string_view s, std::string& out);
std::string escaped(std::string_view s);

// `cp` as \u{hex}: lower-case digits, no leading zeros.
void append_hex_escape(uint32_t cp, std::string& out);
void append_u64(uint64_t v, std::string& out);
void append_i64(int64_t v, std::string& out);
std::string u64_text(uint64_t v);
// `s` with its ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// The list of accepted names in an unknown-field or unknown-variant message: one name as `a`, two
// as `a` or `b`, three or more as "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, size_t count);

}  // namespace zirm

#endif  // ZIRM_COMMON_TEXT_H_
