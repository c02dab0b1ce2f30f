// Multibase: self-describing base encodings, a prefix naming the encoding followed by the data in
// it. Every encoding of the multibase table is here, with that table's exact alphabets; decoding is
// strict (case-sensitive, exact padding rules, unused trailing bits must be zero).
//
// All functions are pure and thread-safe.
#ifndef ZIRM_CODEC_MULTIBASE_H_
#define ZIRM_CODEC_MULTIBASE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zirm::codec::multibase {

// Bit-group bases (base2, base8, base16, base32*, base64*) encode MSB-first groups of bits, the
// last group padded with zero bits; only the *pad variants add '='. Big-number bases (base10,
// base36, base58*) treat the bytes as one big-endian number, each leading 0x00 byte written as one
// leading zero digit. base45 is RFC 9285. base256emoji maps each byte to one emoji code point;
// identity carries the bytes unchanged.
enum class Base : uint8_t {
  Identity,           // prefix NUL byte
  Base2,              // '0'
  Base8,              // '7'
  Base10,             // '9'
  Base16,             // 'f'
  Base16Upper,        // 'F'
  Base32,             // 'b'
  Base32Upper,        // 'B'
  Base32Pad,          // 'c'
  Base32PadUpper,     // 'C'
  Base32Hex,          // 'v'
  Base32HexUpper,     // 'V'
  Base32HexPad,       // 't'
  Base32HexPadUpper,  // 'T'
  Base32Z,            // 'h'
  Base36,             // 'k'
  Base36Upper,        // 'K'
  Base45,             // 'R'
  Base58Btc,          // 'z'
  Base58Flickr,       // 'Z'
  Base64,             // 'm'
  Base64Pad,          // 'M'
  Base64Url,          // 'u'
  Base64UrlPad,       // 'U'
  Base256Emoji,       // U+1F680 (4 bytes of UTF-8)
};
inline constexpr size_t kBaseCount = 25;

// The multibase table's name ("base32", "base58btc", ...) and prefix text of `base`.
std::string_view base_name(Base base);
std::string_view base_prefix(Base base);

// Reads the prefix at the start of `text` (its first UTF-8 character). On success sets *base and
// *rest (what follows the prefix, a view into `text`) and returns true; false for an empty text or
// an unknown prefix.
[[nodiscard]] bool split_prefix(std::string_view text, Base* base, std::string_view* rest);

// Appends `bytes` encoded in `base`, without the prefix (append_raw) or with it (append_encoded).
void append_raw(Base base, std::string_view bytes, std::string& out);
void append_encoded(Base base, std::string_view bytes, std::string& out);

// Decodes `text` (no prefix) in `base` into out[0, cap), setting *size to the decoded length.
// Returns false if `text` is not valid in `base` (a character outside the alphabet, a length no
// byte string encodes to, non-zero unused bits, bad padding, an out-of-range base45 group, UTF-8
// that is not the emoji alphabet) or the result would not fit in `cap` bytes; out[] may then hold
// partial output. The decoded length never exceeds text.size(), so cap >= text.size() always fits.
// Cost: linear, except big-number bases, quadratic in text.size().
[[nodiscard]] bool decode_raw(Base base, std::string_view text, uint8_t* out, size_t cap,
                              size_t* size);

// Decodes a whole multibase text (prefix + data) into *out (replacing its contents). False on an
// unknown prefix or data not valid in the named encoding.
[[nodiscard]] bool decode(std::string_view text, std::string* out);

}  // namespace zirm::codec::multibase

#endif  // ZIRM_CODEC_MULTIBASE_H_
