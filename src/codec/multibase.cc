/*
 * Encodes and decodes multibase texts from one compile-time table of BaseSpec rows indexed by
 * Base, each row naming its prefix, family, alphabet and reverse lookup. append_raw and decode_raw
 * pick the family's encoder or decoder from the row; append_encoded writes the prefix and then the
 * same text. split_prefix maps a text's leading byte through kPrefixIndex, or matches the
 * multi-byte emoji prefix, and decode chains split_prefix and decode_raw into a buffer as long as
 * the text after the prefix. There is no mutable state: all tables are constexpr and their
 * consistency is checked by static_asserts.
 */
#include "codec/multibase.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/utf8.h"

namespace zirm::codec::multibase {
namespace {

// Chooses which encoder and decoder pair append_raw and decode_raw dispatch to for a row.
enum class Family : uint8_t { Identity, Bits, BigNumber, Base45, Emoji };

// Has its top bit set while every alphabet here has fewer than 128 symbols, so decode_bits_as can
// find a stray character by OR-ing digits and testing bit 7.
inline constexpr uint8_t kNoDigit = 0xFF;

struct BaseSpec {
  Base base;
  std::string_view name;
  std::string_view prefix;
  Family family;
  std::string_view alphabet;          // Bits, BigNumber, Base45
  uint8_t bits;                       // Bits: bits per character
  bool padded;                        // Bits: '=' pads the text to whole groups
  std::array<uint8_t, 256> digit_of;  // character -> digit value, kNoDigit outside the alphabet
};

// Fills digit_of with kNoDigit, then stores each symbol's position; a repeated symbol would
// overwrite its earlier position, which specs_well_formed rejects. Identity and Emoji pass no
// alphabet, so their digit_of stays all kNoDigit.
constexpr BaseSpec spec(Base base, std::string_view name, std::string_view prefix, Family family,
                        std::string_view alphabet = {}, uint8_t bits = 0, bool padded = false) {
  BaseSpec s{base, name, prefix, family, alphabet, bits, padded, {}};
  for (auto& d : s.digit_of) d = kNoDigit;
  // Positions fit in a byte because no alphabet in the table is longer than 64 symbols.
  for (size_t i = 0; i < alphabet.size(); ++i) s.digit_of[static_cast<uint8_t>(alphabet[i])] = i;
  return s;
}

constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32U = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kB32HexU = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by Base.
constexpr std::array<BaseSpec, kBaseCount> kSpecs = {{
    spec(Base::Identity, "identity", std::string_view("\0", 1), Family::Identity),
    spec(Base::Base2, "base2", "0", Family::Bits, "01", 1),
    spec(Base::Base8, "base8", "7", Family::Bits, "01234567", 3),
    spec(Base::Base10, "base10", "9", Family::BigNumber, "0123456789"),
    spec(Base::Base16, "base16", "f", Family::Bits, "0123456789abcdef", 4),
    spec(Base::Base16Upper, "base16upper", "F", Family::Bits, "0123456789ABCDEF", 4),
    spec(Base::Base32, "base32", "b", Family::Bits, kB32, 5),
    spec(Base::Base32Upper, "base32upper", "B", Family::Bits, kB32U, 5),
    spec(Base::Base32Pad, "base32pad", "c", Family::Bits, kB32, 5, true),
    spec(Base::Base32PadUpper, "base32padupper", "C", Family::Bits, kB32U, 5, true),
    spec(Base::Base32Hex, "base32hex", "v", Family::Bits, kB32Hex, 5),
    spec(Base::Base32HexUpper, "base32hexupper", "V", Family::Bits, kB32HexU, 5),
    spec(Base::Base32HexPad, "base32hexpad", "t", Family::Bits, kB32Hex, 5, true),
    spec(Base::Base32HexPadUpper, "base32hexpadupper", "T", Family::Bits, kB32HexU, 5, true),
    spec(Base::Base32Z, "base32z", "h", Family::Bits, "ybndrfg8ejkmcpqxot1uwisza345h769", 5),
    spec(Base::Base36, "base36", "k", Family::BigNumber, "0123456789abcdefghijklmnopqrstuvwxyz"),
    spec(Base::Base36Upper, "base36upper", "K", Family::BigNumber,
         "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
    spec(Base::Base45, "base45", "R", Family::Base45,
         "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"),
    spec(Base::Base58Btc, "base58btc", "z", Family::BigNumber,
         "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"),
    spec(Base::Base58Flickr, "base58flickr", "Z", Family::BigNumber,
         "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"),
    spec(Base::Base64, "base64", "m", Family::Bits, kB64, 6),
    spec(Base::Base64Pad, "base64pad", "M", Family::Bits, kB64, 6, true),
    spec(Base::Base64Url, "base64url", "u", Family::Bits, kB64Url, 6),
    spec(Base::Base64UrlPad, "base64urlpad", "U", Family::Bits, kB64Url, 6, true),
    spec(Base::Base256Emoji, "base256emoji", "\xF0\x9F\x9A\x80", Family::Emoji),
}};

// Runs at compile time and enforces three rules: row i describes Base i, so spec_of can index
// directly; a bit-group alphabet has exactly 2^bits symbols, so every masked value indexes inside
// it; and no symbol repeats, since the jth symbol must look up to j.
constexpr bool specs_well_formed() {
  for (size_t i = 0; i < kSpecs.size(); ++i) {
    const BaseSpec& s = kSpecs[i];
    if (static_cast<size_t>(s.base) != i) return false;
    // For example base32 has bits 5, so its alphabet must have 32 symbols.
    if (s.family == Family::Bits && s.alphabet.size() != (size_t{1} << s.bits)) return false;
    for (size_t j = 0; j < s.alphabet.size(); ++j) {
      if (s.digit_of[static_cast<uint8_t>(s.alphabet[j])] != j) return false;  // duplicate symbol
    }
  }
  return true;
}
static_assert(specs_well_formed());

// Indexes without a bounds check, so `base` must be one of the kBaseCount enumerators.
const BaseSpec& spec_of(Base base) { return kSpecs[static_cast<size_t>(base)]; }

// Single-byte prefixes -> index into kSpecs, or -1.
constexpr std::array<int8_t, 128> kPrefixIndex = [] {
  // Covers only ASCII lead bytes; the NUL identity prefix lands at entry 0, and unused entries
  // stay -1.
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kSpecs.size(); ++i) {
    // The four-byte emoji prefix is skipped here; split_prefix matches it separately.
    if (kSpecs[i].prefix.size() == 1) t[static_cast<uint8_t>(kSpecs[i].prefix[0])] = i;
  }
  return t;
}();

// The base256emoji alphabet: byte value -> code point (each emoji is a single code point).
constexpr std::array<char32_t, 256> kEmoji = {
    0x1F680, 0x1FA90, 0x2604,  0x1F6F0, 0x1F30C, 0x1F311, 0x1F312, 0x1F313,  // 0
    0x1F314, 0x1F315, 0x1F316, 0x1F317, 0x1F318, 0x1F30D, 0x1F30F, 0x1F30E,  // 8
    0x1F409, 0x2600,  0x1F4BB, 0x1F5A5, 0x1F4BE, 0x1F4BF, 0x1F602, 0x2764,   // 16
    0x1F60D, 0x1F923, 0x1F60A, 0x1F64F, 0x1F495, 0x1F62D, 0x1F618, 0x1F44D,  // 24
    0x1F605, 0x1F44F, 0x1F601, 0x1F525, 0x1F970, 0x1F494, 0x1F496, 0x1F499,  // 32
    0x1F622, 0x1F914, 0x1F606, 0x1F644, 0x1F4AA, 0x1F609, 0x263A,  0x1F44C,  // 40
    0x1F917, 0x1F49C, 0x1F614, 0x1F60E, 0x1F607, 0x1F339, 0x1F926, 0x1F389,  // 48
    0x1F49E, 0x270C,  0x2728,  0x1F937, 0x1F631, 0x1F60C, 0x1F338, 0x1F64C,  // 56
    0x1F60B, 0x1F497, 0x1F49A, 0x1F60F, 0x1F49B, 0x1F642, 0x1F493, 0x1F929,  // 64
    0x1F604, 0x1F600, 0x1F5A4, 0x1F603, 0x1F4AF, 0x1F648, 0x1F447, 0x1F3B6,  // 72
    0x1F612, 0x1F92D, 0x2763,  0x1F61C, 0x1F48B, 0x1F440, 0x1F62A, 0x1F611,  // 80
    0x1F4A5, 0x1F64B, 0x1F61E, 0x1F629, 0x1F621, 0x1F92A, 0x1F44A, 0x1F973,  // 88
    0x1F625, 0x1F924, 0x1F449, 0x1F483, 0x1F633, 0x270B,  0x1F61A, 0x1F61D,  // 96
    0x1F634, 0x1F31F, 0x1F62C, 0x1F643, 0x1F340, 0x1F337, 0x1F63B, 0x1F613,  // 104
    0x2B50,  0x2705,  0x1F97A, 0x1F308, 0x1F608, 0x1F918, 0x1F4A6, 0x2714,   // 112
    0x1F623, 0x1F3C3, 0x1F490, 0x2639,  0x1F38A, 0x1F498, 0x1F620, 0x261D,   // 120
    0x1F615, 0x1F33A, 0x1F382, 0x1F33B, 0x1F610, 0x1F595, 0x1F49D, 0x1F64A,  // 128
    0x1F639, 0x1F5E3, 0x1F4AB, 0x1F480, 0x1F451, 0x1F3B5, 0x1F91E, 0x1F61B,  // 136
    0x1F534, 0x1F624, 0x1F33C, 0x1F62B, 0x26BD,  0x1F919, 0x2615,  0x1F3C6,  // 144
    0x1F92B, 0x1F448, 0x1F62E, 0x1F646, 0x1F37B, 0x1F343, 0x1F436, 0x1F481,  // 152
    0x1F632, 0x1F33F, 0x1F9E1, 0x1F381, 0x26A1,  0x1F31E, 0x1F388, 0x274C,   // 160
    0x270A,  0x1F44B, 0x1F630, 0x1F928, 0x1F636, 0x1F91D, 0x1F6B6, 0x1F4B0,  // 168
    0x1F353, 0x1F4A2, 0x1F91F, 0x1F641, 0x1F6A8, 0x1F4A8, 0x1F92C, 0x2708,   // 176
    0x1F380, 0x1F37A, 0x1F913, 0x1F619, 0x1F49F, 0x1F331, 0x1F616, 0x1F476,  // 184
    0x1F974, 0x25B6,  0x27A1,  0x2753,  0x1F48E, 0x1F4B8, 0x2B07,  0x1F628,  // 192
    0x1F31A, 0x1F98B, 0x1F637, 0x1F57A, 0x26A0,  0x1F645, 0x1F61F, 0x1F635,  // 200
    0x1F44E, 0x1F932, 0x1F920, 0x1F927, 0x1F4CC, 0x1F535, 0x1F485, 0x1F9D0,  // 208
    0x1F43E, 0x1F352, 0x1F617, 0x1F911, 0x1F30A, 0x1F92F, 0x1F437, 0x260E,   // 216
    0x1F4A7, 0x1F62F, 0x1F486, 0x1F446, 0x1F3A4, 0x1F647, 0x1F351, 0x2744,   // 224
    0x1F334, 0x1F4A3, 0x1F438, 0x1F48C, 0x1F4CD, 0x1F940, 0x1F922, 0x1F445,  // 232
    0x1F4A1, 0x1F4A9, 0x1F450, 0x1F4F8, 0x1F47B, 0x1F910, 0x1F92E, 0x1F3BC,  // 240
    0x1F975, 0x1F6A9, 0x1F34E, 0x1F34A, 0x1F47C, 0x1F48D, 0x1F4E3, 0x1F942,  // 248
};

// (code point, byte value) sorted by code point, for decoding.
constexpr std::array<std::pair<char32_t, uint8_t>, 256> kEmojiSorted = [] {
  // Pairs each code point with its byte value and sorts by code point so decode_emoji can
  // binary-search; std::sort is usable in a constant expression here.
  std::array<std::pair<char32_t, uint8_t>, 256> t{};
  for (size_t i = 0; i < 256; ++i) t[i] = {kEmoji[i], static_cast<uint8_t>(i)};
  std::sort(t.begin(), t.end());
  return t;
}();

// Adjacent equal code points after sorting would make one emoji decode ambiguously, so all 256
// must be distinct for the exact lower_bound match to be unique.
constexpr bool emoji_distinct() {
  for (size_t i = 1; i < kEmojiSorted.size(); ++i) {
    if (kEmojiSorted[i - 1].first == kEmojiSorted[i].first) return false;
  }
  return true;
}
static_assert(emoji_distinct());

// Characters per whole group of a bit-group base: the fewest characters holding whole bytes.
constexpr size_t group_chars(uint8_t bits) {
  // Smallest character count whose bits are a whole number of bytes: bits 5 gives 8 characters (5
  // bytes), 6 gives 4 (3 bytes), 4 gives 2, and 1 or 3 give 8.
  size_t n = 1;
  while ((n * bits) % 8 != 0) ++n;
  return n;
}

// ---- Bit-group bases ----

size_t bits_encoded_size(const BaseSpec& s, size_t n) {
  // Characters needed without padding, rounded up: 5 bytes in base32 is 40 bits, 8 characters; 1
  // byte in base64 is 8 bits, 2 characters.
  size_t chars = (n * 8 + s.bits - 1) / s.bits;
  if (s.padded) {
    const size_t g = group_chars(s.bits);
    // Padded variants round up to a whole group, so one byte in base64pad becomes 4 characters,
    // two of them '='.
    chars = (chars + g - 1) / g * g;
  }
  return chars;
}

// Writes exactly bits_encoded_size(s, n) characters to out. Whole groups of bytes go through a
// 64-bit accumulator at a time; the bit width is a template argument so the shifts are constants
// (identifier texts are written on hot paths).
template <unsigned Bits>
void encode_bits_as(const char* alphabet, const uint8_t* in, size_t n, char* out) {
  // A group holds at most 40 bits (base32's 5 bytes), so the 64-bit accumulator never overflows.
  constexpr size_t kGroupChars = group_chars(Bits);
  constexpr size_t kGroupBytes = kGroupChars * Bits / 8;
  constexpr uint64_t kMask = (uint64_t{1} << Bits) - 1;
  size_t i = 0;
  // Only whole groups go through here; fewer than kGroupBytes leftover bytes fall to the tail
  // below.
  for (; i + kGroupBytes <= n; i += kGroupBytes) {
    uint64_t v = 0;
#pragma GCC unroll 5
    for (size_t k = 0; k < kGroupBytes; ++k) v = (v << 8) | in[i + k];
    // Unrolled with constant shifts, and built locally because `out` may alias the alphabet as
    // far as the compiler knows: this halves the cost of an identifier text.
    char group[kGroupChars];
#pragma GCC unroll 8
    for (size_t k = 0; k < kGroupChars; ++k) {
      group[k] = alphabet[(v >> (Bits * (kGroupChars - 1 - k))) & kMask];
    }
    std::memcpy(out, group, kGroupChars);
    out += kGroupChars;
  }
  // For example 2 leftover bytes in base32 are 16 bits, giving 4 characters and 20 bits, so v is
  // shifted left by 4 before emitting.
  const size_t left = n - i;
  if (left == 0) return;
  uint64_t v = 0;
  for (size_t k = 0; k < left; ++k) v = (v << 8) | in[i + k];
  const size_t bits = left * 8;
  const size_t chars = (bits + Bits - 1) / Bits;
  v <<= chars * Bits - bits;  // zero bits fill the last character
  for (size_t k = 0; k < chars; ++k) *out++ = alphabet[(v >> (Bits * (chars - 1 - k))) & kMask];
}

// The template writes only the unpadded characters and advances its own copy of `out`, so the '='
// fill starts at out + chars, right after the text.
void encode_bits(const BaseSpec& s, const uint8_t* in, size_t n, char* out) {
  const char* a = s.alphabet.data();
  switch (s.bits) {
    case 1:
      encode_bits_as<1>(a, in, n, out);
      break;
    case 3:
      encode_bits_as<3>(a, in, n, out);
      break;
    case 4:
      encode_bits_as<4>(a, in, n, out);
      break;
    case 5:
      encode_bits_as<5>(a, in, n, out);
      break;
    case 6:
      encode_bits_as<6>(a, in, n, out);
      break;
    default:
      return;  // no other widths in the table
  }
  if (s.padded) {
    // The same unpadded count bits_encoded_size computes before rounding up to a group.
    const size_t chars = (n * 8 + s.bits - 1) / s.bits;
    std::fill(out + chars, out + bits_encoded_size(s, n), '=');
  }
}

// Decodes `chars` characters of a length already checked to be valid; same grouping as encoding.
template <unsigned Bits>
bool decode_bits_as(const uint8_t* digit_of, const char* text, size_t chars, uint8_t* out) {
  // The text length must already pass decode_bits' checks; otherwise the tail arithmetic below
  // would not describe whole bytes.
  constexpr size_t kGroupChars = group_chars(Bits);
  constexpr size_t kGroupBytes = kGroupChars * Bits / 8;
  // Digits are below 64 and kNoDigit has its top bit set, so one OR over a group finds strays.
  uint8_t seen = 0;
  size_t i = 0;
  // A stray character corrupts v here, but bytes are still written; the shared `seen` check after
  // the loop turns this into failure, leaving partial output in out.
  for (; i + kGroupChars <= chars; i += kGroupChars) {
    uint64_t v = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < kGroupChars; ++k) {
      const uint8_t d = digit_of[static_cast<uint8_t>(text[i + k])];
      seen |= d;
      v = (v << Bits) | d;
    }
    uint8_t group[kGroupBytes];
#pragma GCC unroll 5
    for (size_t k = 0; k < kGroupBytes; ++k) {
      group[k] = static_cast<uint8_t>(v >> (8 * (kGroupBytes - 1 - k)));
    }
    std::memcpy(out, group, kGroupBytes);
    out += kGroupBytes;
  }
  // Collects the leftover characters, fewer than a full group, most significant first.
  uint64_t v = 0;
  for (; i < chars; ++i) {
    const uint8_t d = digit_of[static_cast<uint8_t>(text[i])];
    seen |= d;
    v = (v << Bits) | d;
  }
  if (seen & 0x80) return false;
  // For example 4 tail characters in base32 give 20 bits: 4 unused low bits, then 2 bytes.
  const size_t tail_bits = (chars % kGroupChars) * Bits;
  const size_t unused = tail_bits % 8;
  if ((v & ((uint64_t{1} << unused) - 1)) != 0) return false;  // unused bits must be zero
  v >>= unused;
  // Writes the tail bytes big-endian, highest byte first.
  for (size_t k = tail_bits / 8; k > 0; --k) *out++ = static_cast<uint8_t>(v >> (8 * (k - 1)));
  return true;
}

// Padded variants strip trailing '=' and require exactly the count that completes a group:
// base64pad accepts "QQ==" (2 characters plus 2 pads) but rejects "QQ=" and "QQ". Unpadded
// variants reject any '=' later, since it is outside their alphabets.
bool decode_bits(const BaseSpec& s, std::string_view text, uint8_t* out, size_t cap, size_t* size) {
  size_t chars = text.size();
  if (s.padded) {
    const size_t g = group_chars(s.bits);
    while (chars > 0 && text[chars - 1] == '=') --chars;
    const size_t expected_pad = chars % g == 0 ? 0 : g - chars % g;
    if (text.size() - chars != expected_pad) return false;
  }
  // A length leaving a whole character's worth of bits unused is not an encoding of anything.
  if ((chars * s.bits) % 8 >= s.bits) return false;
  const size_t n = chars * s.bits / 8;
  // Checked before any write, so a too-small buffer is never overrun.
  if (n > cap) return false;
  const uint8_t* d = s.digit_of.data();
  bool ok = false;
  switch (s.bits) {
    case 1:
      ok = decode_bits_as<1>(d, text.data(), chars, out);
      break;
    case 3:
      ok = decode_bits_as<3>(d, text.data(), chars, out);
      break;
    case 4:
      ok = decode_bits_as<4>(d, text.data(), chars, out);
      break;
    case 5:
      ok = decode_bits_as<5>(d, text.data(), chars, out);
      break;
    case 6:
      ok = decode_bits_as<6>(d, text.data(), chars, out);
      break;
    default:
      break;
  }
  if (!ok) return false;
  *size = n;
  return true;
}

// ---- Big-number bases ----

void encode_big(const BaseSpec& s, const uint8_t* in, size_t n, std::string& out) {
  // Treats the input as one big-endian number and converts it by schoolbook multiplication: each
  // byte multiplies the digits so far by 256 and adds itself, with each digit kept below the
  // radix.
  const uint32_t radix = static_cast<uint32_t>(s.alphabet.size());
  // Leading zero bytes carry no value, so each is written as one alphabet[0] instead.
  size_t zeros = 0;
  while (zeros < n && in[zeros] == 0) ++zeros;
  // Digits little-endian; a byte needs at most 8 / log2(10) < 2.41 digits in any of these bases.
  std::string digits;
  digits.reserve((n - zeros) * 241 / 100 + 1);
  // For example {0x01, 0x00} in base58: the first byte gives digits [1]; the second makes carry
  // 256, stored as 24 with carry 4, then 4 is pushed, giving digits [24, 4], meaning 4 * 58 + 24 =
  // 256.
  for (size_t i = zeros; i < n; ++i) {
    uint32_t carry = in[i];
    for (char& d : digits) {
      carry += static_cast<uint32_t>(static_cast<uint8_t>(d)) << 8;
      d = static_cast<char>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % radix));
      carry /= radix;
    }
  }
  // Zero digits first, then digits most significant first, since they were built little-endian. An
  // empty input writes nothing.
  out.append(zeros, s.alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(s.alphabet[static_cast<uint8_t>(*it)]);
  }
}

// The inverse of encode_big: each leading alphabet[0] becomes a zero byte, and the remaining
// digits accumulate as num = num * radix + digit in little-endian bytes.
bool decode_big(const BaseSpec& s, std::string_view text, uint8_t* out, size_t cap, size_t* size) {
  const uint32_t radix = static_cast<uint32_t>(s.alphabet.size());
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == s.alphabet[0]) ++zeros;
  // The leading zero bytes alone must fit before room can be computed.
  if (zeros > cap) return false;
  for (size_t i = 0; i < zeros; ++i) out[i] = 0;
  // The number is built little-endian in out[zeros, zeros + len), then reversed.
  uint8_t* num = out + zeros;
  const size_t room = cap - zeros;
  size_t len = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    const uint8_t d = s.digit_of[static_cast<uint8_t>(text[i])];
    if (d == kNoDigit) return false;
    uint32_t carry = d;
    for (size_t j = 0; j < len; ++j) {
      // carry stays at most 255 * radix plus a byte, far inside 32 bits.
      carry += static_cast<uint32_t>(num[j]) * radix;
      num[j] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      // Growing past the space left after the zero bytes means the result does not fit in cap.
      if (len == room) return false;
      num[len++] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
  }
  std::reverse(num, num + len);
  *size = zeros + len;
  return true;
}

// ---- base45 (RFC 9285): two bytes -> three characters, least significant first ----

void encode_base45(const BaseSpec& s, const uint8_t* in, size_t n, std::string& out) {
  // Each byte pair is a 16-bit value written as three base-45 digits, least significant first;
  // 65535 is below 45^3, so three digits always suffice.
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    uint32_t v = (static_cast<uint32_t>(in[i]) << 8) | in[i + 1];
    for (int k = 0; k < 3; ++k) {
      out.push_back(s.alphabet[v % 45]);
      v /= 45;
    }
  }
  // A last odd byte takes two digits, the low one first.
  if (i < n) {
    out.push_back(s.alphabet[in[i] % 45]);
    out.push_back(s.alphabet[in[i] / 45]);
  }
}

bool decode_base45(const BaseSpec& s, std::string_view text, uint8_t* out, size_t cap,
                   size_t* size) {
  // Groups are 3 characters, or 2 for a final single byte, so a remainder of 1 encodes nothing.
  if (text.size() % 3 == 1) return false;
  size_t w = 0;
  for (size_t i = 0; i < text.size(); i += 3) {
    // Only the final group can be shorter, and then it has 2 characters.
    const size_t group = std::min<size_t>(3, text.size() - i);
    uint32_t v = 0;
    uint32_t scale = 1;
    for (size_t k = 0; k < group; ++k) {
      const uint8_t d = s.digit_of[static_cast<uint8_t>(text[i + k])];
      if (d == kNoDigit) return false;
      v += d * scale;
      scale *= 45;
    }
    if (group == 3) {
      // Three digits reach up to 91124, so values above 0xFFFF are not encodings of two bytes.
      if (v > 0xFFFF || w + 2 > cap) return false;
      out[w++] = static_cast<uint8_t>(v >> 8);
      out[w++] = static_cast<uint8_t>(v);
    } else {
      // Two digits reach up to 2024, but an encoded single byte is at most 0xFF.
      if (v > 0xFF || w + 1 > cap) return false;
      out[w++] = static_cast<uint8_t>(v);
    }
  }
  *size = w;
  return true;
}

// ---- base256emoji ----

bool decode_emoji(std::string_view text, uint8_t* out, size_t cap, size_t* size) {
  // Reads one UTF-8 character at a time; a zero length from decode_utf8_char is treated as invalid
  // text. Each character must be exactly one of the 256 table code points and yields its byte.
  size_t pos = 0;
  size_t w = 0;
  while (pos < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode_utf8_char(text, pos, &cp);
    // Testing w == cap before the write keeps out within cap bytes.
    if (len == 0 || w == cap) return false;
    pos += len;
    const auto it = std::lower_bound(kEmojiSorted.begin(), kEmojiSorted.end(),
                                     std::pair<char32_t, uint8_t>{static_cast<char32_t>(cp), 0});
    if (it == kEmojiSorted.end() || it->first != cp) return false;
    out[w++] = it->second;
  }
  *size = w;
  return true;
}

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

std::string_view base_name(Base base) { return spec_of(base).name; }
std::string_view base_prefix(Base base) { return spec_of(base).prefix; }

// An ASCII lead byte is looked up in kPrefixIndex, which maps NUL to identity; any non-ASCII lead
// byte is accepted only as the start of the complete emoji prefix.
bool split_prefix(std::string_view text, Base* base, std::string_view* rest) {
  if (text.empty()) return false;
  const uint8_t first = static_cast<uint8_t>(text[0]);
  if (first < 0x80) {
    const int8_t index = kPrefixIndex[first];
    if (index < 0) return false;
    *base = kSpecs[index].base;
    *rest = text.substr(1);
    return true;
  }
  const std::string_view emoji = spec_of(Base::Base256Emoji).prefix;
  if (text.substr(0, emoji.size()) != emoji) return false;
  *base = Base::Base256Emoji;
  *rest = text.substr(emoji.size());
  return true;
}

// Leaves existing contents of `out` in place and writes after them; an empty `bytes` appends
// nothing.
void append_raw(Base base, std::string_view bytes, std::string& out) {
  const BaseSpec& s = spec_of(base);
  const uint8_t* in = bytes_of(bytes);
  const size_t n = bytes.size();
  switch (s.family) {
    case Family::Identity:
      out.append(bytes);
      return;
    case Family::Bits: {
      // Bit-group text length is known in advance, so the string is grown once and written in
      // place; the other families append as they go.
      const size_t start = out.size();
      out.resize(start + bits_encoded_size(s, n));
      encode_bits(s, in, n, out.data() + start);
      return;
    }
    case Family::BigNumber:
      encode_big(s, in, n, out);
      return;
    case Family::Base45:
      encode_base45(s, in, n, out);
      return;
    case Family::Emoji:
      // Each byte becomes one code point appended as UTF-8.
      for (size_t i = 0; i < n; ++i) append_utf8(static_cast<uint32_t>(kEmoji[in[i]]), out);
      return;
  }
}

void append_encoded(Base base, std::string_view bytes, std::string& out) {
  const BaseSpec& s = spec_of(base);
  // Other families append the prefix and then go through append_raw.
  if (s.family == Family::Bits) {  // one resize for prefix and text
    const size_t start = out.size();
    out.resize(start + s.prefix.size() + bits_encoded_size(s, bytes.size()));
    std::copy(s.prefix.begin(), s.prefix.end(), out.data() + start);
    encode_bits(s, bytes_of(bytes), bytes.size(), out.data() + start + s.prefix.size());
    return;
  }
  out.append(s.prefix);
  append_raw(base, bytes, out);
}

// Identity copies the text byte for byte, failing only when it exceeds cap.
bool decode_raw(Base base, std::string_view text, uint8_t* out, size_t cap, size_t* size) {
  const BaseSpec& s = spec_of(base);
  switch (s.family) {
    case Family::Identity:
      if (text.size() > cap) return false;
      std::copy(text.begin(), text.end(), out);
      *size = text.size();
      return true;
    case Family::Bits:
      return decode_bits(s, text, out, cap, size);
    case Family::BigNumber:
      return decode_big(s, text, out, cap, size);
    case Family::Base45:
      return decode_base45(s, text, out, cap, size);
    case Family::Emoji:
      return decode_emoji(text, out, cap, size);
  }
  // Reached only for a value outside the Family enumerators.
  return false;
}

// The buffer is as long as the text after the prefix, which every family's decoded length stays
// within; on any failure *out is left untouched.
bool decode(std::string_view text, std::string* out) {
  Base base;
  std::string_view rest;
  if (!split_prefix(text, &base, &rest)) return false;
  std::string buf(rest.size(), '\0');
  size_t size = 0;
  if (!decode_raw(base, rest, reinterpret_cast<uint8_t*>(buf.data()), buf.size(), &size)) {
    return false;
  }
  // Trims the buffer to the bytes decode_raw actually wrote before moving it into *out.
  buf.resize(size);
  *out = std::move(buf);
  return true;
}

}  // namespace zirm::codec::multibase
