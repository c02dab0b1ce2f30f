/*
 * Tests the canonical DAG-CBOR writer, the acceptance check and the cursor's link reading. Most
 * inputs go through expect_outcome, which requires check_canonical and check_canonical_reference
 * to give the same displayed outcome. That holds the streaming check to the reference on table
 * cases, reserved heads, the depth budget, integer widths, UTF-8, and map key order and
 * duplicates. Writer tests compare exact bytes built with hx(). A seeded random generator with
 * mutations compares the two checks on thousands of inputs and requires every kind of outcome to
 * be reached.
 */
#include "codec/cbor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/cbor_cursor.h"
#include "codec/cbor_value.h"

namespace zirm::codec {
namespace {

// "a1 61 61 01" -> bytes.
std::string hx(std::string_view hex) {
  // Any character other than 0–9 or a–f is skipped, spaces and uppercase digits included. Nibbles
  // pair up in order and a lone final nibble is dropped. Example: "d8 2a" gives the bytes 0xd8
  // 0x2a.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Lowercase hex of every byte, so byte strings compare and print readably in failure messages.
std::string to_hex(std::string_view b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Turns a status into one string so outcomes compare with EXPECT_EQ: "ok" or the error's display
// text.
std::string show(const Status<CodecError>& s) { return s.ok() ? "ok" : s.error().display(); }

// Expected display texts of Decode and Encode failures around a given detail.
std::string dec(std::string_view detail) {
  return "failed to decode value from canonical dag-cbor: " + std::string(detail);
}
std::string enc(std::string_view detail) {
  return "failed to encode value as canonical dag-cbor: " + std::string(detail);
}
const std::string kOk = "ok";
const std::string kNonCanonical = CodecError::non_canonical().display();
// A non-finite float at the top or inside a list gives this message; inside a map it gives
// kStructMsg instead, as the Outcomes cases show.
const std::string kFloatMsg = enc("Msg(\"Float must be a finite number, not Infinity or NaN\")");
const std::string kStructMsg = enc("Msg(\"Struct value cannot be serialized.\")");

// A canonically written text item, used to build map keys.
std::string text_item(std::string_view s) {
  std::string out;
  put_text(out, s);
  return out;
}

// A binary64 quiet NaN item: it decodes but is refused by the Encode step.
const std::string kNaN = hx("fb 7ff8000000000000");
const std::string kDigest = hx("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Binary identifiers: the profile (CIDv1, dag-cbor, BLAKE3-256), CIDv0, and CIDv1 dag-pb sha2-256.
const std::string kProfileBin = hx("01 71 1e 20") + kDigest;
const std::string kV0Bin = hx("12 20") + kDigest;
const std::string kPbBin = hx("01 70 12 20") + kDigest;
// A link over 0x00, bin and any after bytes, written with put_bytes so its length head is always
// shortest.
std::string link_item(std::string_view bin, std::string_view after = {}) {
  std::string content = std::string(1, '\0') + std::string(bin) + std::string(after);
  std::string out = hx("d8 2a");
  put_bytes(out, content);
  return out;
}

// Both the streaming check and the literal reference must give `expect`.
void expect_outcome(const std::string& input, const std::string& expect, const char* name) {
  // The display texts must match exactly, so both checks must agree on the failure kind and its
  // detail.
  EXPECT_EQ(show(check_canonical(input)), expect) << name << " input " << to_hex(input);
  EXPECT_EQ(show(check_canonical_reference(input)), expect)
      << name << " (reference) input " << to_hex(input);
}

struct Case {
  const char* name;
  std::string input;
  std::string expect;
};

TEST(CborCheckCanonical, Outcomes) {
  const std::string seq = text_item("seq"), kind = text_item("kind");
  const std::string parents = text_item("parents"), payload = text_item("payload");
  // Precedence the cases pin down: any decode failure, trailing bytes included, wins over an
  // Encode failure, which wins over NonCanonical. Among non-finite floats the first one met picks
  // the message.
  const Case cases[] = {
      {"empty", "", dec("Eof")},
      {"trailing byte", hx("01 00"), dec("TrailingData")},
      {"trailing beats encode", kNaN + hx("00"), dec("TrailingData")},
      {"trailing beats non-canonical", hx("18 05 00"), dec("TrailingData")},
      {"5 in two bytes", hx("18 05"), kNonCanonical},
      {"keys in order", hx("a2") + seq + hx("01") + kind + hx("02"), kOk},
      {"longer key first", hx("a2") + kind + hx("02") + seq + hx("01"), kNonCanonical},
      {"equal length, bytes in order", hx("a2") + parents + hx("01") + payload + hx("02"), kOk},
      {"equal length, bytes out of order", hx("a2") + payload + hx("02") + parents + hx("01"),
       kNonCanonical},
      {"duplicate key", hx("a2 61 61 01 61 61 02"), dec("Msg(\"Duplicate map key\")")},
      {"duplicate after out-of-order", hx("a3 61 62 01 61 61 02 61 62 f7"),
       dec("Msg(\"Duplicate map key\")")},
      {"decode failure before duplicate", hx("a3 61 62 01 61 61 f7 61 62 01"),
       dec("Unsupported { byte: 247 }")},
      {"1.5 as binary64", hx("fb 3ff8000000000000"), kOk},
      {"1.5 as binary32", hx("fa 3fc00000"), kNonCanonical},
      {"1.5 as binary16", hx("f9 3e00"), dec("Unsupported { byte: 249 }")},
      {"negative zero", hx("fb 8000000000000000"), kOk},
      {"NaN alone", kNaN, kFloatMsg},
      {"infinity alone", hx("fb fff0000000000000"), kFloatMsg},
      {"binary32 NaN", hx("fa 7fc00000"), kFloatMsg},
      {"NaN as map value", hx("a1 61 61") + kNaN, kStructMsg},
      {"NaN deep in a map", hx("a1 61 61 81 81") + kNaN, kStructMsg},
      {"first non-finite in a list", hx("82") + kNaN + hx("a1 61 61") + kNaN, kFloatMsg},
      {"first non-finite in a map", hx("82 a1 61 61") + kNaN + kNaN, kStructMsg},
      {"encode beats non-canonical", hx("82 18 05") + kNaN, kFloatMsg},
      {"encode beats key order", hx("a2 61 62 01 61 61") + kNaN, kStructMsg},
      {"decode failure after non-canonical", hx("82 18 05 f7"), dec("Unsupported { byte: 247 }")},
      {"decode failure after non-finite", hx("82") + kNaN + hx("f7"),
       dec("Unsupported { byte: 247 }")},
      {"undefined", hx("f7"), dec("Unsupported { byte: 247 }")},
      {"simple 0", hx("e0"), dec("Unsupported { byte: 224 }")},
      {"simple in one byte", hx("f8 20"), dec("Unsupported { byte: 248 }")},
      {"reserved fc", hx("fc"), dec("Unsupported { byte: 252 }")},
      {"tag 1", hx("c1 01"), dec("TypeMismatch { name: \"CBOR tag\", byte: 1 }")},
      {"tag 298: low byte 42", hx("d9 012a 01"),
       dec("TypeMismatch { name: \"CBOR tag\", byte: 42 }")},
      {"map key not text", hx("a1 01 01"), dec("Mismatch { expect_major: 3, byte: 1 }")},
      {"map key is break", hx("a1 ff"), dec("Mismatch { expect_major: 3, byte: 255 }")},
      {"map key indefinite", hx("a1 7f ff 01"), dec("IndefiniteSize")},
      {"map key bad utf-8", hx("a1 61 ff 01"),
       dec("InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })")},
      {"map key ai 28", hx("a1 7c"), dec("Mismatch { expect_major: 3, byte: 124 }")},
      {"eof in head", hx("19 01"), dec("Eof")},
      {"eof in text", hx("62 61"), dec("Eof")},
      {"eof in list", hx("82 01"), dec("Eof")},
      {"eof in map value", hx("a1 61 61"), dec("Eof")},
      {"eof in map key", hx("a1"), dec("Eof")},
      {"eof in float", hx("fb 00"), dec("Eof")},
      {"huge byte length", hx("5b ffffffffffffffff 00"), dec("Eof")},
      {"huge list count", hx("9b ffffffffffffffff 01 02"), dec("Eof")},
      // Links.
      {"profile link", link_item(kProfileBin), kOk},
      {"CIDv0 link", link_item(kV0Bin), kOk},
      {"dag-pb CIDv1 link", link_item(kPbBin), kOk},
      {"link with a two-byte codec varint", link_item(hx("01 a9 02 1e 20") + kDigest), kOk},
      {"link with a non-shortest codec varint", link_item(hx("01 f1 00 1e 20") + kDigest),
       dec("Msg(\"Failed to deserialize CID: Failed to decode unsigned varint format\")")},
      {"link in a map", hx("a1 61 6c") + link_item(kProfileBin), kOk},
      {"link with trailing bytes", link_item(kProfileBin, hx("00")), kNonCanonical},
      {"link tag not shortest", hx("d9 002a") + link_item(kProfileBin).substr(2), kNonCanonical},
      {"link length not shortest", hx("d8 2a 59 0025 00") + kProfileBin, kNonCanonical},
      {"link prefix not zero", hx("d8 2a 42 01 00"), dec("Msg(\"Invalid CID\")")},
      {"link one byte", hx("d8 2a 41 00"), dec("Msg(\"Invalid CID\")")},
      {"link empty", hx("d8 2a 40"), dec("Msg(\"Invalid CID\")")},
      {"link not bytes", hx("d8 2a 01"), dec("Unsupported { byte: 1 }")},
      {"link is a list", hx("d8 2a 9f"), dec("Unsupported { byte: 159 }")},
      {"link missing", hx("d8 2a"), dec("Eof")},
      {"link indefinite bytes", hx("d8 2a 5f 41 00 ff"), dec("IndefiniteSize")},
      {"link bytes ai 28", hx("d8 2a 5c"), dec("Mismatch { expect_major: 2, byte: 92 }")},
      {"link eof in bytes", hx("d8 2a 58 25 00 01"), dec("Eof")},
      {"CID unknown version", hx("d8 2a 43 00 02 71"),
       dec("Msg(\"Failed to deserialize CID: Unrecognized CID version\")")},
      {"CID version 0", hx("d8 2a 43 00 00 71"),
       dec("Msg(\"Failed to deserialize CID: CIDv0 cannot be specified in CIDv1 format\")")},
      {"CID ends in codec", hx("d8 2a 42 00 01"),
       dec("Msg(\"Failed to deserialize CID: unexpected end of file\")")},
      {"CID bad varint", hx("d8 2a 4d 00 01 ffffffffffffffffffff 01"),
       dec("Msg(\"Failed to deserialize CID: Failed to decode unsigned varint format\")")},
      {"CID short digest", link_item(hx("01 71 1e 21") + kDigest),
       dec("Msg(\"Failed to deserialize CID: Failed to parse multihash\")")},
      {"CIDv0 short digest", link_item(hx("12 20") + kDigest.substr(1)),
       dec("Msg(\"Failed to deserialize CID: failed to fill whole buffer\")")},
  };
  for (const Case& c : cases) expect_outcome(c.input, c.expect, c.name);
}

// Additional information 28–30 is reserved and 31 is indefinite. For every major type, 31 must
// give IndefiniteSize. For 28–30, major 7 must give Unsupported and every other major a Mismatch
// carrying the byte.
TEST(CborCheckCanonical, ReservedAdditionalInformation) {
  for (int major = 0; major < 8; ++major) {
    for (int ai = 28; ai < 32; ++ai) {
      // Example: major 3 with ai 28 gives 0x7c = 124, the byte in the map key ai 28 case.
      const uint8_t b = static_cast<uint8_t>(major << 5 | ai);
      std::string expect;
      if (ai == 31) {
        expect = dec("IndefiniteSize");
      } else if (major == 7) {
        expect = dec("Unsupported { byte: " + std::to_string(b) + " }");
      } else {
        expect = dec("Mismatch { expect_major: " + std::to_string(major) +
                     ", byte: " + std::to_string(b) + " }");
      }
      // The expected failure must hold even with input left after the byte.
      expect_outcome(std::string(1, static_cast<char>(b)) + hx("00 00"), expect, "reserved");
    }
  }
}

TEST(CborCheckCanonical, DepthBudget) {
  // Nests one-element lists; with an empty inner the last 0x81 becomes 0x80, an empty list, so the
  // list count stays lists. Example: nested(3, "") is 81 81 80 and nested(2, 01) is 81 81 01.
  auto nested = [](int lists, const std::string& inner) {
    return std::string(lists, '\x81').substr(0, lists - (inner.empty() ? 1 : 0)) +
           (inner.empty() ? hx("80") : inner);
  };
  // 128 nested containers pass only while the innermost is empty; any item inside the 128th, an
  // integer or a link, is a DepthLimit failure.
  expect_outcome(nested(128, ""), kOk, "128 lists, innermost empty");
  expect_outcome(nested(128, hx("01")), dec("DepthLimit"), "128 lists around an integer");
  expect_outcome(nested(127, hx("01")), kOk, "127 lists around an integer");
  expect_outcome(nested(129, ""), dec("DepthLimit"), "129 lists");
  expect_outcome(nested(127, link_item(kProfileBin)), kOk, "127 lists around a link");
  expect_outcome(nested(128, link_item(kProfileBin)), dec("DepthLimit"), "128 lists around a link");
  // At the limit even a missing item is a depth failure.
  expect_outcome(std::string(128, '\x81'), dec("DepthLimit"), "128 lists, nothing inside");
  // Maps count the same: 127 single-entry maps then an empty one.
  std::string maps;
  // a1 60 is a one-entry map whose key is the empty text, so each adds one nesting level.
  for (int i = 0; i < 127; ++i) maps += hx("a1 60");
  expect_outcome(maps + hx("a0"), kOk, "128 maps");
  expect_outcome(maps + hx("a1 60 a0"), dec("DepthLimit"), "129 maps");
  // A key costs nothing: at the limit a broken key is reported before the depth of its value.
  expect_outcome(maps + hx("a1 61"), dec("Eof"), "key at the limit");
}

struct IntCase {
  bool negative;
  uint64_t arg;
  const char* hex;
};

TEST(CborWriter, IntegerHeadsAtTheEdges) {
  const IntCase cases[] = {
      {false, 0, "00"},
      {false, 23, "17"},
      {false, 24, "18 18"},
      {false, 255, "18 ff"},
      {false, 256, "19 0100"},
      {false, 65535, "19 ffff"},
      {false, 65536, "1a 00010000"},
      {false, 0xffffffffu, "1a ffffffff"},
      {false, 0x100000000u, "1b 0000000100000000"},
      {false, UINT64_MAX, "1b ffffffffffffffff"},
      {true, 0, "20"},                            // -1
      {true, 23, "37"},                           // -24
      {true, 24, "38 18"},                        // -25
      {true, UINT64_MAX, "3b ffffffffffffffff"},  // -2^64
  };
  for (const IntCase& c : cases) {
    // out starts with one byte so the check also proves put_head appends instead of replacing.
    std::string out = "x";
    put_head(out, c.negative ? 1 : 0, c.arg);
    EXPECT_EQ(to_hex(out.substr(1)), to_hex(hx(c.hex))) << c.hex;
    expect_outcome(out.substr(1), kOk, c.hex);
    auto v = decode_value(out.substr(1));
    ASSERT_TRUE(v.ok()) << c.hex;
    EXPECT_EQ(v->kind, CborValue::Kind::Integer);
    EXPECT_EQ(v->negative, c.negative);
    EXPECT_EQ(v->arg, c.arg);
    // Every longer form that holds the value decodes but is not canonical.
    for (int ai = 24; ai <= 27; ++ai) {
      const int width = 1 << (ai - 24);
      // Widths too narrow for the value are skipped; the width < 8 guard avoids a 64-bit shift,
      // which C++ leaves undefined.
      if (width < 8 && c.arg >> (8 * width) != 0) continue;
      std::string longer(1, static_cast<char>((c.negative ? 0x20 : 0) | ai));
      // Big-endian argument bytes after the head byte.
      for (int i = width - 1; i >= 0; --i) longer.push_back(static_cast<char>(c.arg >> (8 * i)));
      // Example: for 255 the shortest form 18 ff has width 1 and is skipped, while 19 00ff, 1a
      // 000000ff and the eight-byte form must be NonCanonical.
      if (longer.size() == out.size() - 1) continue;  // the shortest form itself
      expect_outcome(longer, kNonCanonical, "longer integer head");
    }
  }
  // Lengths and counts are heads too.
  expect_outcome(hx("78 01 61"), kNonCanonical, "text length in two bytes");
  expect_outcome(hx("59 0001 00"), kNonCanonical, "byte length in three bytes");
  expect_outcome(hx("98 01 01"), kNonCanonical, "list count in two bytes");
  expect_outcome(hx("b8 01 61 61 01"), kNonCanonical, "map count in two bytes");
  expect_outcome(hx("a1 78 01 61 01"), kNonCanonical, "key length in two bytes");
}

TEST(CborWriter, ScalarsAndStrings) {
  std::string out;
  put_null(out);
  put_bool(out, false);
  put_bool(out, true);
  put_f64(out, 1.5);
  put_f64(out, -0.0);
  put_text(out, "");
  put_text(out, std::string(24, 'a'));
  put_bytes(out, std::string(3, '\0'));
  put_array_head(out, 2);
  put_map_head(out, 300);
  // 300 needs two argument bytes, hence b9 012c; 24 is the first text length with an extra length
  // byte, hence 78 18.
  const std::string expect = hx("f6 f4 f5 fb3ff8000000000000 fb8000000000000000 60 78 18") +
                             std::string(24, 'a') + hx("43 000000 82 b9 012c");
  EXPECT_EQ(to_hex(out), to_hex(expect));
}

TEST(CborWriter, Links) {
  ContentId profile;
  profile.codec = kCodecDagCbor;
  profile.hash_code = kHashBlake3;
  profile.digest_size = kDigestSize;
  std::memcpy(profile.digest.data(), kDigest.data(), 32);
  std::string out = "prefix";
  put_link(out, profile);
  // Six prefix bytes plus a 41-byte item: 2 tag bytes, 2 length-head bytes and 37 content bytes.
  EXPECT_EQ(out.size(), 6u + 41u);
  EXPECT_EQ(to_hex(out.substr(6)), to_hex(hx("d8 2a 58 25 00") + kProfileBin));
  expect_outcome(out.substr(6), kOk, "written profile link");

  ContentId v0 = profile;
  v0.version = CidVersion::V0;
  v0.codec = 0x70;
  v0.hash_code = 0x12;
  out.clear();
  put_link(out, v0);
  // A V0 identifier is written as its two multihash bytes and the digest, so the content is 1 + 34
  // = 35 = 0x23 bytes.
  EXPECT_EQ(to_hex(out), to_hex(hx("d8 2a 58 23 00") + kV0Bin));

  // A content of fewer than 24 bytes takes the one-byte byte-string head.
  ContentId tiny = profile;
  tiny.digest_size = 0;
  tiny.digest = {};
  out = "p";
  put_link(out, tiny);
  // The leading 0x70 is the "p" left in place, and 45 is a byte string of 5 bytes.
  EXPECT_EQ(to_hex(out), to_hex(hx("70 d8 2a 45 00 01 71 1e 00")));
  expect_outcome(out.substr(1), kOk, "written tiny link");
}

// A link reads to the identifier its bytes spell, whichever way the cursor takes: the common
// form (one-byte varints, a 32-byte digest) is read in place, any other by parsing the binary form.
// Each item is followed by a byte that must be left unread.
TEST(CborCursorLinks, ReadTheIdentifierTheBytesSpell) {
  const std::string digest(kDigest.begin(), kDigest.end());
  auto v1 = [&](std::string codec, std::string hash, std::string size, std::string bytes) {
    return hx("01") + codec + hash + size + bytes;
  };
  const struct {
    std::string binary;  // the identifier's binary form, after the 0x00
    const char* what;
  } cases[] = {
      {kProfileBin, "dag-cbor over BLAKE3"},
      {v1(hx("55"), hx("1e"), hx("20"), digest), "raw over BLAKE3"},
      {v1(hx("7f"), hx("12"), hx("20"), digest), "highest one-byte codec, sha2-256"},
      {v1(hx("80 01"), hx("1e"), hx("20"), digest), "two-byte codec"},
      {v1(hx("71"), hx("80 01"), hx("20"), digest), "two-byte hash code"},
      {v1(hx("71"), hx("1e"), hx("14"), digest.substr(0, 20)), "20-byte digest"},
      {v1(hx("71"), hx("1e"), hx("20"), digest) + hx("ff"), "a byte after the identifier"},
      {kV0Bin, "V0"},
  };
  for (const auto& c : cases) {
    const std::string content = hx("00") + c.binary;
    // Every content here is between 25 and 38 bytes, so the 0x58 head with one length byte is the
    // form written.
    const std::string item =
        hx("d8 2a 58") + std::string(1, static_cast<char>(content.size())) + content;
    size_t used = 0;
    // The expected identifier comes from parsing the binary form directly, apart from either
    // cursor path.
    auto expected = read_cid_binary(c.binary, &used);
    ASSERT_TRUE(expected.ok()) << c.what;
    // The trailing f6 must stay unread: both paths must stop exactly at the end of the item.
    const std::string followed = item + hx("f6");
    CborCursor general(followed);
    auto read = general.link();
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().display();
    EXPECT_EQ(read.value(), expected.value()) << c.what;
    EXPECT_EQ(general.position(), item.size()) << c.what;

    CborCursor in_place(followed);
    ContentId id;
    id.digest.fill(0xaa);  // bytes past the digest must come back zero
    // Forms the fast path refuses (two-byte varints, a 20-byte digest, V0, an extra byte) must
    // leave the cursor where it was.
    if (in_place.plain_link(&id)) {
      EXPECT_EQ(id, expected.value()) << c.what;
      EXPECT_EQ(in_place.position(), item.size()) << c.what;
    } else {
      EXPECT_EQ(in_place.position(), 0u) << c.what;
    }
  }
  // The common form takes the in-place road; a truncated one is refused as before.
  const std::string whole = hx("d8 2a 58 25 00") + kProfileBin;
  CborCursor plain(whole);
  ContentId id;
  EXPECT_TRUE(plain.plain_link(&id));
  // One digest byte short: too few bytes for the fast path, and the general path fails with Eof
  // taking the 37 declared bytes.
  const std::string cut = hx("d8 2a 58 25 00") + kProfileBin.substr(0, kProfileBin.size() - 1);
  CborCursor short_item(cut);
  EXPECT_FALSE(short_item.plain_link(&id));
  auto cut_link = short_item.link();
  ASSERT_FALSE(cut_link.ok());
  EXPECT_EQ(cut_link.error().kind, CodecError::Kind::Decode);
  EXPECT_EQ(cut_link.error().detail, "Eof");
}

// Each content is wrapped in a text item and must fail with the given valid_up_to and error_len,
// or pass when failure is null.
TEST(CborCheckCanonical, InvalidUtf8) {
  const struct {
    const char* content;
    const char* failure;  // nullptr: valid
  } cases[] = {
      {"e2 98 83 f0 9d 84 9e c3 a9", nullptr},
      {"c3 28", "valid_up_to: 0, error_len: Some(1)"},
      {"61 80", "valid_up_to: 1, error_len: Some(1)"},
      {"c0 80", "valid_up_to: 0, error_len: Some(1)"},
      {"e0 80 80", "valid_up_to: 0, error_len: Some(1)"},
      {"ed a0 80", "valid_up_to: 0, error_len: Some(1)"},
      {"e2 82 28", "valid_up_to: 0, error_len: Some(2)"},
      {"f0 9f 98 28", "valid_up_to: 0, error_len: Some(3)"},
      {"f4 90 80 80", "valid_up_to: 0, error_len: Some(1)"},
      {"f5 80 80 80", "valid_up_to: 0, error_len: Some(1)"},
      {"61 e2 82", "valid_up_to: 1, error_len: None"},
      {"f0 9f 98", "valid_up_to: 0, error_len: None"},
      {"e2 82 ac ff", "valid_up_to: 3, error_len: Some(1)"},
      {"80", "valid_up_to: 0, error_len: Some(1)"},
      {"61 61 61 61 61 61 ff", "valid_up_to: 6, error_len: Some(1)"},
      {"61 61 61 61 61 61 61 61 61 ff", "valid_up_to: 9, error_len: Some(1)"},
      {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 c3",
       "valid_up_to: 20, error_len: None"},
  };
  for (const auto& c : cases) {
    const std::string content = hx(c.content);
    std::string item;
    put_text(item, content);
    const auto expected = c.failure == nullptr
                              ? kOk
                              : dec(std::string("InvalidUtf8(Utf8Error { ") + c.failure + " })");
    expect_outcome(item, expected, c.content);
    // The same text with more input after it: a short one is then read a word at a time.
    std::string followed;
    // A two-element list of the text and nine more bytes, so input continues after the text.
    put_array_head(followed, 2);
    put_text(followed, content);
    put_bytes(followed, std::string(9, '\x7f'));
    expect_outcome(followed, expected, c.content);
  }
}

// Maps with many keys: the order check against the previous key, then the exact duplicate check
// once the keys go out of order.
TEST(CborCheckCanonical, ManyKeys) {
  std::vector<std::string> keys;
  // Keys 0k to 2999k differ in length, so the canonical order (shorter first, then bytewise)
  // differs from plain string order.
  for (int i = 0; i < 3000; ++i) keys.push_back(std::to_string(i) + "k");
  auto canonical_less = [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::sort(keys.begin(), keys.end(), canonical_less);
  auto build = [](const std::vector<std::string>& ks) {
    std::string out;
    put_map_head(out, ks.size());
    for (const std::string& k : ks) {
      put_text(out, k);
      put_u64(out, k.size());
    }
    return out;
  };
  expect_outcome(build(keys), kOk, "sorted");

  std::vector<std::string> swapped = keys;
  // Only the final pair is out of order, so the order check must reach every adjacent pair.
  std::swap(swapped[2998], swapped[2999]);
  expect_outcome(build(swapped), kNonCanonical, "last two swapped");

  std::vector<std::string> late_dup = keys;
  // keys[0] is among the shortest keys, so appended at the end it is both out of order and a
  // duplicate; the Duplicate decode error must win over NonCanonical.
  late_dup.push_back(keys[0]);  // out of order and equal to the first key
  expect_outcome(build(late_dup), dec("Msg(\"Duplicate map key\")"), "late duplicate");

  std::vector<std::string> shuffled = keys;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  expect_outcome(build(shuffled), kNonCanonical, "shuffled");
  // A repeated key in a map that is already out of order must still be found.
  shuffled.push_back(shuffled[1500]);
  expect_outcome(build(shuffled), dec("Msg(\"Duplicate map key\")"), "shuffled with a duplicate");

  // Nested maps each keep their own keys: the inner repeats outer keys without conflict.
  const std::string inner = hx("a2 61 62 01 61 61 02");
  // Both maps put b before a, yet nothing repeats within either map; the inner keys must not
  // collide with the outer ones.
  expect_outcome(hx("a3 61 62 01 61 61") + inner + hx("61 63 03"), kNonCanonical, "nested maps");
  // The outer map repeats b after the inner map, and the Duplicate decode error wins even though
  // both maps are also out of order.
  expect_outcome(hx("a3 61 62 01 61 61") + inner + hx("61 62 03"),
                 dec("Msg(\"Duplicate map key\")"), "outer duplicate after an inner map");
}

TEST(CborCheckCanonical, StructuredCidOf) {
  const std::string good = hx("a1 61 61") + link_item(kProfileBin);
  auto id = structured_cid_of(good);
  ASSERT_TRUE(id.ok());
  // The identifier must be the dag-cbor identifier over the exact input bytes.
  EXPECT_EQ(*id, cid_over(kCodecDagCbor, good));
  auto bad = structured_cid_of(hx("18 05"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), kNonCanonical);
}

// Writes a random value; heads are sometimes longer than needed, keys come from a small
// alphabet (so duplicates and disorder happen), and some items are invalid.
class RandomCbor {
 public:
  explicit RandomCbor(uint64_t seed) : rng_(seed) {}

  std::string value(int depth) {
    std::string out;
    item(out, depth);
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // One time in eight the 8-byte head (ai 27) is written, which is non-canonical unless the
  // argument needs all eight bytes.
  void head(std::string& out, int major, uint64_t arg) {
    if (pick(8) != 0) {
      put_head(out, static_cast<uint8_t>(major), arg);
      return;
    }
    out.push_back(static_cast<char>(major << 5 | 27));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(arg >> (8 * i)));
  }

  std::string key() {
    // The small shared alphabet makes repeated and misordered keys common; "\xff" is invalid
    // UTF-8, as the map key bad utf-8 case shows.
    static const char* kKeys[] = {"",    "a",    "b",       "aa",      "ab",       "ba",
                                  "seq", "kind", "parents", "payload", "\xc3\xa9", "\xff"};
    return kKeys[pick(12)];
  }

  void item(std::string& out, int depth) {
    // Without depth left only 0–8 are drawn, so lists (9, 10) and maps (11, 12) appear only while
    // depth remains and recursion always ends.
    switch (pick(depth > 0 ? 13 : 9)) {
      case 0:
        // A random 64-bit value shifted right by 0–63 bits spreads arguments over every head
        // width.
        head(out, 0, rng_() >> pick(64));
        break;
      case 1:
        head(out, 1, rng_() >> pick(64));
        break;
      case 2: {
        // Booleans and null pass; 0xf7, 0xf9 without its bytes and 0x1c fail decoding, as the
        // table cases show.
        static const uint8_t kSimple[] = {0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xff, 0x1c};
        out.push_back(static_cast<char>(kSimple[pick(7)]));
        break;
      }
      case 3: {
        // 1.5, -0, the largest finite, infinity, NaN.
        static const uint64_t k64[] = {0x3ff8000000000000, 0x8000000000000000, 0x7fefffffffffffff,
                                       0x7ff0000000000000, 0x7ff8000000000000};
        static const uint32_t k32[] = {0x3fc00000, 0x80000000, 0x7f7fffff, 0x7f800000, 0x7fc00000};
        const int i = pick(5);
        // Binary32 one time in three: the 1.5 case shows a finite one is NonCanonical, and the
        // binary32 NaN case an Encode failure.
        const bool single = pick(3) == 0;
        out.push_back(static_cast<char>(single ? 0xfa : 0xfb));
        for (int b = single ? 3 : 7; b >= 0; --b) {
          out.push_back(static_cast<char>((single ? k32[i] : k64[i]) >> (8 * b)));
        }
        break;
      }
      case 4: {
        const std::string k = key();
        head(out, 3, k.size());
        out += k;
        break;
      }
      case 5:
        head(out, 2, 2);
        out += "\x01\x02";
        break;
      case 6:
      case 7: {
        static const std::string* kBins[] = {&kProfileBin, &kV0Bin, &kPbBin};
        std::string bin = *kBins[pick(3)];
        // One time in six an extra byte follows the identifier, and separately one time in six the
        // identifier is cut to a shorter random length.
        if (pick(6) == 0) bin.push_back('\0');
        if (pick(6) == 0) bin.resize(static_cast<size_t>(pick(static_cast<int>(bin.size()))));
        out += hx("d8 2a");
        // The length covers the 0x00 prefix as well.
        head(out, 2, bin.size() + 1);
        out.push_back('\0');
        out += bin;
        break;
      }
      case 8:
        // A single random byte, which may start an item it does not finish.
        out.push_back(static_cast<char>(rng_()));
        break;
      case 9:
      case 10: {
        const int n = pick(4);
        head(out, 4, n);
        for (int i = 0; i < n; ++i) item(out, depth - 1);
        break;
      }
      default: {
        const int n = pick(4);
        head(out, 5, n);
        for (int i = 0; i < n; ++i) {
          const std::string k = key();
          head(out, 3, k.size());
          out += k;
          item(out, depth - 1);
        }
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(CborCheckCanonical, AgreesWithReferenceOnRandomInputs) {
  // A fixed seed, so a failure repeats with the same inputs.
  RandomCbor gen(20240601);
  auto& rng = gen.rng();
  int accepted = 0, non_canonical = 0, decode = 0, encode = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string input = gen.value(4);
    // Mutate about half of them: flip, cut, insert.
    switch (rng() % 6) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:
        input.resize(rng() % (input.size() + 1));
        break;
      case 2:
        input.insert(rng() % (input.size() + 1), 1, static_cast<char>(rng()));
        break;
      default:
        break;
    }
    const auto fast = check_canonical(input);
    const auto ref = check_canonical_reference(input);
    // Stops at the first disagreement and prints the input in hex.
    ASSERT_EQ(show(fast), show(ref)) << to_hex(input);
    if (fast.ok()) {
      ++accepted;
    } else if (fast.error().kind == CodecError::Kind::NonCanonical) {
      ++non_canonical;
    } else if (fast.error().kind == CodecError::Kind::Decode) {
      ++decode;
    } else {
      ++encode;
    }
  }
  // The generator must reach every outcome, or the comparison proves little.
  EXPECT_GT(accepted, 300);
  EXPECT_GT(non_canonical, 300);
  EXPECT_GT(decode, 300);
  EXPECT_GT(encode, 50);
}

// A value tree that cannot be encoded fails with the codec's Encode kind: a non-finite float at
// the top and inside a list keeps the float's message; inside a map, the map's own.
TEST(CborValue, EncodingRefusesANonFiniteFloatWithTheEncodeKind) {
  const CborValue nan = CborValue::float_of(std::nan(""));
  const struct {
    CborValue value;
    std::string text;
  } cases[] = {
      {nan, kFloatMsg},
      {CborValue::list_of({CborValue::null(), nan}), kFloatMsg},
      {CborValue::map_of({"a"}, {CborValue::float_of(HUGE_VAL)}), kStructMsg},
  };
  for (const auto& c : cases) {
    std::string out;
    // encode_value must fail with the Encode kind; the NaN and HUGE_VAL cases differ only in where
    // the value sits.
    const Status<CodecError> e = encode_value(c.value, out);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().kind, CodecError::Kind::Encode);
    EXPECT_EQ(e.error().display(), c.text);
  }
}

}  // namespace
}  // namespace zirm::codec
