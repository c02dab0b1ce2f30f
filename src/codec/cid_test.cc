/*
 * Tests the identifier code against oracle vectors from an included table and against hand-built
 * cases. The oracle tests parse every text and compare fields, canonical text and binary both
 * ways, refusal reasons, multibase round trips and BLAKE3 digests, single and batched. The hand
 * cases cover profile text shapes, the order of the profile checks, V0 handling, parsing from
 * every base, path cutting, refusals, the length cap, binary read errors and lengths, strict
 * multibase decoding, capacity limits, ordering and Identified::rehome. Small helpers build
 * inputs, and parse_error turns a parse into its detail string.
 */
#include "codec/cid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/blake3_hash.h"
#include "codec/multibase.h"

namespace zirm::codec {
namespace {

using namespace std::string_view_literals;
using multibase::Base;

// One oracle identifier: its canonical text, its binary as hex and its expected fields.
struct CidOracleId {
  std::string_view text;
  std::string_view binary_hex;
  int version;
  uint64_t codec;
  uint64_t hash;
  int size;
  std::string_view digest_hex;
};
// A text in some base that must parse to kCidOracleIds[id].
struct CidOracleText {
  std::string_view text;
  size_t id;
};
// A text that must fail with exactly reason as the InvalidCid detail.
struct CidOracleError {
  std::string_view text;
  std::string_view reason;
};
struct MultibaseOracle {
  std::string_view bytes_hex;
  std::string_view text;
};
// Expected digest and profile texts for the input of the given length built by the i % 251
// pattern.
struct Blake3Oracle {
  size_t length;
  std::string_view digest_hex;
  std::string_view raw_text;
  std::string_view structured_text;
};

#include "codec/cid_oracle_vectors.inc"

// Two lower-case digits per byte, for readable trace and compare output.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back("0123456789abcdef"[c >> 4]);
    out.push_back("0123456789abcdef"[c & 15]);
  }
  return out;
}

std::string hex(const uint8_t* data, size_t size) {
  return hex(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Pairs of hex digits become bytes; a lone trailing digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string binary_of(const ContentId& id) {
  std::string out;
  append_cid_binary(id, out);
  return out;
}

std::string encoded(Base base, std::string_view bytes) {
  std::string out;
  multibase::append_encoded(base, bytes, out);
  return out;
}

// Version stays the default V1. digest_size follows the digest's length, and the remaining digest
// bytes stay zero.
ContentId v1(uint64_t codec, uint64_t hash, std::string_view digest) {
  ContentId id;
  id.codec = codec;
  id.hash_code = hash;
  id.digest_size = static_cast<uint8_t>(digest.size());
  std::copy(digest.begin(), digest.end(), id.digest.begin());
  return id;
}

// On success it returns a marker that shows the parsed text, so a test expecting a failure prints
// what was accepted. Every failure must also have kind InvalidCid.
std::string parse_error(std::string_view text) {
  auto r = parse_cid(text);
  if (r.ok()) return "<parsed: " + cid_text(*r) + ">";
  EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidCid);
  return r.error().detail;
}

// ---- Oracle vectors ----

TEST(CidOracle, IdentitiesMatchTheirBinaryAndCanonicalText) {
  // Each identifier goes both ways: from text to fields and back to text and binary, and from
  // binary back to the same identifier. consumed must be the whole binary, hex length / 2.
  for (const CidOracleId& v : kCidOracleIds) {
    SCOPED_TRACE(v.text);
    auto id = parse_cid(v.text);
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_EQ(static_cast<int>(id->version), v.version);
    EXPECT_EQ(id->codec, v.codec);
    EXPECT_EQ(id->hash_code, v.hash);
    EXPECT_EQ(id->digest_size, v.size);
    EXPECT_EQ(hex(id->digest.data(), id->digest_size), v.digest_hex);
    EXPECT_EQ(cid_text(*id), v.text);
    EXPECT_EQ(hex(binary_of(*id)), v.binary_hex);
    size_t consumed = 0;
    auto read = read_cid_binary(unhex(v.binary_hex), &consumed);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(*read, *id);
    EXPECT_EQ(consumed, v.binary_hex.size() / 2);
  }
}

TEST(CidOracle, EveryOracleTextParsesToItsIdentifier) {
  std::set<Base> bases_seen;
  for (const CidOracleText& t : kCidOracleTexts) {
    SCOPED_TRACE(hex(t.text));
    const CidOracleId& want = kCidOracleIds[t.id];
    auto id = parse_cid(t.text);
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_EQ(cid_text(*id), want.text);
    EXPECT_EQ(hex(binary_of(*id)), want.binary_hex);
    // Records which base each text used, so the count below shows how many bases the oracle texts
    // cover.
    Base base;
    std::string_view rest;
    if (multibase::split_prefix(t.text, &base, &rest)) bases_seen.insert(base);
  }
  // Everything but base256emoji, which the oracle cannot write (covered below by hand).
  EXPECT_EQ(bases_seen.size(), multibase::kBaseCount - 1);
}

TEST(CidOracle, TextsTheOracleRefusesFailWithTheParserReason) {
  // Guards against an empty or cut-down table, which would let the loop pass vacuously.
  ASSERT_GT(std::size(kCidOracleErrors), 40u);
  for (const CidOracleError& e : kCidOracleErrors) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(parse_error(e.text), e.reason);
  }
}

TEST(CidOracle, MultibaseTextsEncodeAndDecodeBothWays) {
  for (const MultibaseOracle& m : kMultibaseOracle) {
    SCOPED_TRACE(hex(m.text));
    Base base;
    std::string_view rest;
    ASSERT_TRUE(multibase::split_prefix(m.text, &base, &rest));
    const std::string bytes = unhex(m.bytes_hex);
    EXPECT_EQ(encoded(base, bytes), m.text) << multibase::base_name(base);
    // Starting from a non-empty string, the test fails unless decode replaces what out held.
    std::string decoded = "stale";
    ASSERT_TRUE(multibase::decode(m.text, &decoded)) << multibase::base_name(base);
    EXPECT_EQ(hex(decoded), m.bytes_hex);
  }
}

TEST(CidOracle, Blake3DigestsAndProfileTexts) {
  for (const Blake3Oracle& b : kBlake3Oracle) {
    SCOPED_TRACE(b.length);
    std::string data(b.length, '\0');
    // The byte pattern makes each input depend only on its length, so the table needs to store
    // nothing more.
    for (size_t i = 0; i < b.length; ++i) data[i] = static_cast<char>(i % 251);
    const Digest32 d = blake3_256(data);
    EXPECT_EQ(hex(d.data(), d.size()), b.digest_hex);
    EXPECT_EQ(cid_text(raw_cid_of(data)), b.raw_text);
    EXPECT_EQ(cid_text(structured_cid_unchecked(data)), b.structured_text);
  }
}

// The oracle's inputs hashed in one batch, in an order that puts long and short ones side by side.
TEST(CidOracle, Blake3BatchedDigests) {
  std::vector<std::string> data;
  for (const Blake3Oracle& b : kBlake3Oracle) {
    data.emplace_back(b.length, '\0');
    for (size_t i = 0; i < b.length; ++i) data.back()[i] = static_cast<char>(i % 251);
  }
  std::vector<std::string_view> inputs;
  // Index (i * 5) % n visits every entry once when n is not a multiple of 5. Example for n = 7: 0,
  // 5, 3, 1, 6, 4, 2.
  for (size_t i = 0; i < data.size(); ++i) inputs.push_back(data[(i * 5) % data.size()]);
  ASSERT_NE(std::size(kBlake3Oracle) % 5, 0u);  // so that the order above is a permutation
  std::vector<Digest32> out(inputs.size());
  blake3_256_many(inputs, out);
  std::vector<ContentId> ids(inputs.size());
  raw_cids_of(inputs, ids);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The same index formula maps each batched result back to its oracle entry.
    const Blake3Oracle& b = kBlake3Oracle[(i * 5) % data.size()];
    SCOPED_TRACE(b.length);
    EXPECT_EQ(hex(out[i].data(), out[i].size()), b.digest_hex);
    EXPECT_EQ(cid_text(ids[i]), b.raw_text);
  }
}

// ---- Text forms and the profile ----

TEST(Cid, ProfileTextsHaveTheirShapeAndRoundTrip) {
  const ContentId raw = raw_cid_of("some bytes");
  const ContentId structured = structured_cid_unchecked("\xa1\x61\x61\x01");
  const std::string raw_text = cid_text(raw);
  const std::string structured_text = cid_text(structured);
  // 59 = 1 prefix character + ceil(36 * 8 / 5) = 1 + 58.
  EXPECT_EQ(raw_text.size(), 59u);
  EXPECT_EQ(structured_text.size(), 59u);
  // Seven characters are the prefix plus 30 bits, which all fall in the fixed version, codec,
  // hash-code and size bytes, so every raw profile identifier begins the same way.
  EXPECT_EQ(raw_text.substr(0, 7), "bafkr4i");
  EXPECT_EQ(structured_text.substr(0, 7), "bafyr4i");
  EXPECT_EQ(binary_of(raw).size(), 36u);

  auto raw_back = parse_raw_cid(raw_text);
  ASSERT_TRUE(raw_back.ok()) << raw_back.error().display();
  EXPECT_EQ(*raw_back, raw);
  auto structured_back = parse_structured_cid(structured_text);
  ASSERT_TRUE(structured_back.ok()) << structured_back.error().display();
  EXPECT_EQ(*structured_back, structured);

  // Appending keeps what out already held.
  std::string out = "prefix:";
  append_cid_text(raw, out);
  EXPECT_EQ(out, "prefix:" + raw_text);
}

TEST(Cid, ProfileChecksReportTheFirstFailure) {
  // Uses the V0 codec and hash code that read_cid_binary sets, then marks it V0.
  ContentId v0 = v1(0x70, 0x12, std::string(32, '\x07'));
  v0.version = CidVersion::V0;
  const ContentId raw = raw_cid_of("x");
  const ContentId structured = structured_cid_unchecked("x");
  const struct {
    ContentId id;
    bool structured;
    std::string_view message;
  } cases[] = {
      {raw, true, "expected dag-cbor codec 0x71, got 0x55"},
      {structured, false, "expected raw codec 0x55, got 0x71"},
      {v0, true, "expected CIDv1, got V0"},
      {v0, false, "expected CIDv1, got V0"},
      {v1(0x129, 0x12, std::string(32, 'a')), true, "expected dag-cbor codec 0x71, got 0x129"},
      {v1(0x71, 0x12, std::string(32, 'a')), true, "expected BLAKE3 multihash 0x1e, got 0x12"},
      {v1(0x55, 0xb220, std::string(32, 'a')), false, "expected BLAKE3 multihash 0x1e, got 0xb220"},
      {v1(0x55, 0x1e, std::string(20, 'a')), false, "expected a 32-byte digest, got 20 bytes"},
      {v1(0x71, 0x1e, ""), true, "expected a 32-byte digest, got 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto status = c.structured ? check_structured_cid(c.id) : check_raw_cid(c.id);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, CodecError::Kind::NotProfile);
    EXPECT_EQ(status.error().detail, c.message);
    // The parse-and-check entry points report the same through the text form.
    const std::string text = cid_text(c.id);
    auto parsed = c.structured ? parse_structured_cid(text) : parse_raw_cid(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().detail, c.message);
  }
  EXPECT_TRUE(check_raw_cid(raw).ok());
  EXPECT_TRUE(check_structured_cid(structured).ok());
  // display() puts the kind's description before the detail.
  EXPECT_EQ(parse_structured_cid(cid_text(raw)).error().display(),
            "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55");
}

TEST(Cid, V0TextIsBase58WithoutPrefixAndNotProfile) {
  // Relies on the last oracle identifier being the 46-character V0 text.
  const std::string qm = std::string(kCidOracleIds[std::size(kCidOracleIds) - 1].text);
  ASSERT_EQ(qm.size(), 46u);
  auto id = parse_cid(qm);
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(id->version, CidVersion::V0);
  EXPECT_EQ(id->codec, 0x70u);
  EXPECT_EQ(cid_text(*id), qm);
  // 34 = 2 header bytes + 32 digest bytes.
  EXPECT_EQ(binary_of(*id).size(), 34u);
  EXPECT_EQ(parse_structured_cid(qm).error().detail, "expected CIDv1, got V0");
  // The same multihash in multibase texts reads as V0 too.
  for (Base base : {Base::Base58Btc, Base::Base16, Base::Base32}) {
    auto again = parse_cid(encoded(base, binary_of(*id)));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, *id);
  }
  // Only 46 characters starting "Qm" are read as bare base58btc; otherwise 'Q' is no prefix.
  std::string bad = qm;
  // '0' is outside the base58btc alphabet, so the text is still taken as bare base58 (46
  // characters starting "Qm") but fails decoding.
  bad[20] = '0';
  EXPECT_EQ(parse_error(bad), "Failed to parse multihash");
  // At 45 or 47 characters the text is not taken as bare base58btc, and 'Q' is read as a prefix,
  // which fails.
  EXPECT_EQ(parse_error(qm.substr(0, 45)), "Failed to parse multihash");
  EXPECT_EQ(parse_error(qm + "1"), "Failed to parse multihash");
}

TEST(Cid, EveryBaseParsesToTheSameIdentifier) {
  // Covers structured and raw profile identifiers, the longest binary (ten-byte varints and a
  // 64-byte digest) and an empty digest with hash code 0.
  const ContentId ids[] = {structured_cid_unchecked("a"), raw_cid_of(""),
                           v1(UINT64_MAX, UINT64_MAX, std::string(64, '\xff')), v1(0x55, 0x00, "")};
  for (const ContentId& id : ids) {
    const std::string bin = binary_of(id);
    for (size_t i = 0; i < multibase::kBaseCount; ++i) {
      const Base base = static_cast<Base>(i);
      SCOPED_TRACE(multibase::base_name(base));
      const std::string text = encoded(base, bin);
      auto parsed = parse_cid(text);
      ASSERT_TRUE(parsed.ok()) << parsed.error().display();
      EXPECT_EQ(*parsed, id);
      // Whatever base the text used, the canonical text is base32.
      EXPECT_EQ(cid_text(*parsed), encoded(Base::Base32, bin));
    }
  }
}

TEST(Cid, IpfsPathIsCutAtItsFirstOccurrence) {
  const std::string text = cid_text(raw_cid_of("p"));
  // The 2000 characters before the path are cut away before the length cap applies, so they do not
  // count against it.
  for (const std::string& input : {"/ipfs/" + text, "https://gw.example/ipfs/" + text,
                                   std::string(2000, 'x') + "/ipfs/" + text}) {
    auto id = parse_raw_cid(input);
    ASSERT_TRUE(id.ok()) << id.error().display();
    EXPECT_EQ(cid_text(*id), text);
  }
  // The first cut leaves the second "/ipfs/" in the text, and it fails decoding.
  EXPECT_EQ(parse_error("/ipfs/" + text + "/ipfs/" + text), "Failed to parse multihash");
  // After the cut only "b" is left, one character.
  EXPECT_EQ(parse_error("/ipfs/b"), "Input too short");
}

TEST(Cid, ParseRefusals) {
  const std::string text = cid_text(raw_cid_of("q"));
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = text;
  mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));
  const std::string bin = binary_of(raw_cid_of("q"));
  // Padding is appended to valid base8 text so that only the padding can cause the refusal.
  std::string padded_base8 = encoded(Base::Base8, bin);
  padded_base8 += "=====";
  const struct {
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"", "Input too short"},
      {"b", "Input too short"},
      {"bae", "unexpected end of file"},          // decodes to the single byte 0x01: no codec
      {" " + text, "Failed to parse multihash"},  // no trimming
      {text + "\n", "Failed to parse multihash"},
      {mixed, "Failed to parse multihash"},  // decoding is case-sensitive
      {"b" + upper.substr(1), "Failed to parse multihash"},
      {"B" + upper.substr(1), ""},                  // the upper-case base32 prefix: fine
      {padded_base8, "Failed to parse multihash"},  // base8 has no padding
      {encoded(Base::Identity, bin + '\0'), "Failed to parse multihash"},  // trailing byte
      {encoded(Base::Base256Emoji, bin + "z"), "Failed to parse multihash"},
      {encoded(Base::Base32, "\x01\x55\x00\x41" + std::string(65, 'd')),  // digest over 64
       "Failed to parse multihash"},
      {"\xF0\x9F\x9A\x81" + text.substr(1), "Failed to parse multihash"},  // U+1F681 is no prefix
      {"\xF0\x9F\x9A" + text.substr(1), "Failed to parse multihash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty reason marks a text that must parse.
    if (c.reason.empty()) {
      EXPECT_TRUE(parse_cid(c.text).ok());
    } else {
      EXPECT_EQ(parse_error(c.text), c.reason);
    }
  }
  EXPECT_EQ(parse_cid("").error().display(), "invalid CID: Input too short");
}

TEST(Cid, TextLengthCapAppliesBeforeDecoding) {
  // base10 zeros decode one byte each: 760 zero bytes read as "version 0".
  const std::string at_cap = "9" + std::string(760, '0');
  EXPECT_EQ(parse_error(at_cap), "CIDv0 cannot be specified in CIDv1 format");
  EXPECT_EQ(parse_error(at_cap + "0"), "Failed to parse multihash");
  EXPECT_EQ(parse_error(std::string(100000, '9')), "Failed to parse multihash");
  // The longest identifier fits in the widest base.
  const ContentId longest = v1(UINT64_MAX, UINT64_MAX, std::string(64, '\x01'));
  const std::string base2 = encoded(Base::Base2, binary_of(longest));
  // 1 + 8 * 86 = 689 characters, within the 761 cap.
  EXPECT_EQ(base2.size(), 1 + 8 * (1 + 10 + 10 + 1 + 64u));
  auto id = parse_cid(base2);
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(*id, longest);
}

// The codec is compared before the digest, and raw's 0x55 is below dag-cbor's 0x71, so equal bytes
// sort raw first.
TEST(Cid, SortedSetListsRawBeforeStructured) {
  const ContentId structured = structured_cid_unchecked("same");
  const ContentId raw = raw_cid_of("same");
  const std::set<ContentId> ids = {structured, raw};
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(*ids.begin(), raw);
  EXPECT_EQ(*ids.rbegin(), structured);
}

// ---- Binary form ----

TEST(CidBinary, ReadErrors) {
  const std::string d32(32, '\x5a');
  const struct {
    std::string bytes;
    std::string_view reason;
  } cases[] = {
      {"", "unexpected end of file"},
      {"\x01", "unexpected end of file"},
      {"\x80", "unexpected end of file"},
      {"\x01\x80\x80", "unexpected end of file"},
      {std::string(9, '\xff'), "unexpected end of file"},
      {std::string("\x81\x00", 2) + "\x55", "Failed to decode unsigned varint format"},
      {std::string("\x01\xf1\x00", 3) + "\x1e\x20" + d32,
       "Failed to decode unsigned varint format"},
      {std::string(10, '\xff'), "Failed to decode unsigned varint format"},          // past 64 bits
      {std::string(9, '\xff') + "\x02", "Failed to decode unsigned varint format"},  // past 64 bits
      {std::string(9, '\x80') + "\x81", "Failed to decode unsigned varint format"},  // 11 bytes
      {std::string(9, '\xff') + "\x01" + "\x55", "Unrecognized CID version"},        // UINT64_MAX
      {"\x12\x20" + d32.substr(1), "failed to fill whole buffer"},
      {std::string("\x00\x71\x1e\x20", 4) + d32, "CIDv0 cannot be specified in CIDv1 format"},
      {"\x02\x71\x1e\x20" + d32, "Unrecognized CID version"},
      {"\x01\x55", "Failed to parse multihash"},
      {"\x01\x55\x1e", "Failed to parse multihash"},
      {"\x01\x55\x1e\x41" + d32 + d32 + "x", "Failed to parse multihash"},  // 65-byte digest
      {"\x01\x55\x1e\x20" + d32.substr(1), "Failed to parse multihash"},
      {std::string("\x01\x55\x9e\x00\x20", 5) + d32, "Failed to parse multihash"},  // non-minimal
      {"\x01\x55\x1e\xa0", "Failed to parse multihash"},  // size varint cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    size_t consumed = 99;
    auto r = read_cid_binary(c.bytes, &consumed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::InvalidCid);
    EXPECT_EQ(r.error().detail, c.reason);
  }
}

TEST(CidBinary, ReadStopsAtTheEndOfTheIdentifier) {
  const std::string d32(32, '\x33');
  const struct {
    std::string bytes;
    size_t consumed;
    ContentId want;
  } cases[] = {
      {"\x01\x55\x1e\x20" + d32 + "tail", 36, v1(0x55, 0x1e, d32)},
      {"\x12\x20" + d32 + "tail", 34,
       [&] {
         ContentId id = v1(0x70, 0x12, d32);
         id.version = CidVersion::V0;
         return id;
       }()},
      {std::string("\x01\x55\x00\x00", 4), 4, v1(0x55, 0x00, "")},
      {"\x01\x80\x01\x1e\x01z", 6, v1(0x80, 0x1e, "z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    size_t consumed = 0;
    auto r = read_cid_binary(c.bytes, &consumed);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(consumed, c.consumed);
    // Writing back the identifier that was read must reproduce exactly the bytes that were
    // consumed.
    EXPECT_EQ(binary_of(*r), c.bytes.substr(0, c.consumed));
  }
  // Texts never carry bytes after the identifier.
  EXPECT_EQ(parse_error(encoded(Base::Base32, cases[0].bytes)), "Failed to parse multihash");
}

// ---- Multibase details the oracle cannot show ----

TEST(Multibase, Base256EmojiAndBase45KnownTexts) {
  EXPECT_EQ(encoded(Base::Base256Emoji, "yes mani !"),
            "\U0001F680\U0001F3C3\u270B\U0001F308\U0001F605\U0001F337\U0001F924\U0001F63B"
            "\U0001F31F\U0001F605\U0001F44F");
  EXPECT_EQ(encoded(Base::Base45, "ietf!"), "RQED8WEX0");  // RFC 9285's example
  std::string all;
  // Every byte value must survive an encode and decode round trip in both bases.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (Base base : {Base::Base256Emoji, Base::Base45}) {
    std::string back;
    ASSERT_TRUE(multibase::decode(encoded(base, all), &back));
    EXPECT_EQ(back, all);
  }
}

TEST(Multibase, StrictDecodingRefusals) {
  const struct {
    std::string_view text;
  } cases[] = {
      {"\xF0\x9F\x9A\x80\xF0\x9F\x9A\x81"sv},  // U+1F681 is not in the alphabet
      {"\xF0\x9F\x9A\x80\xF0\x9F\x9A"sv},      // cut-off UTF-8
      {"\xF0\x9F\x9A\x80\xF0\x82\x98\x84"sv},  // overlong form of U+2604 (listed)
      {"\xF0\x9F\x9A\x80"
       "a"sv},
      {"RA"sv},    // 1 mod 3 characters
      {"RGGW"sv},  // "GGW" = 65536 + ... > 0xFFFF
      {"R:::"sv},
      {"R::"sv},    // a 2-character group above 0xFF
      {"Ma==="sv},  // one character cannot make a byte
      {"MYR=="sv},  // non-zero trailing bits (0x61 is YQ==)
      {"MYQ="sv},   // short padding
      {"mYQ=="sv},  // padding in an unpadded base
      {"m!Q"sv},    // stray character in a last, short group
      {"M!Q=="sv},
      {"c========"sv},  // padding alone
      {"fabc"sv},       // odd hex
      {"fAB"sv},        // upper case in lower-case hex
      {"0101"sv},       // base2: not whole bytes
      {"71"sv},         // base8: 3 bits cannot be a byte
      {"9-1"sv},
      {"zI"sv},  // 'I' is not base58btc
      {"Q"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    std::string out;
    // Each case must be refused; out's contents after a refusal are not checked.
    EXPECT_FALSE(multibase::decode(c.text, &out));
  }
  std::string out;
  ASSERT_TRUE(multibase::decode("MYQ=="sv, &out));
  EXPECT_EQ(out, "a");
  ASSERT_TRUE(multibase::decode("9000"sv, &out));  // each leading zero digit is a zero byte
  EXPECT_EQ(out, std::string(3, '\0'));
  // In base58btc each leading '1' becomes one zero byte.
  ASSERT_TRUE(multibase::decode("z11"sv, &out));
  EXPECT_EQ(out, std::string(2, '\0'));
}

TEST(Multibase, DecodeRawRespectsCapacity) {
  // The four-byte buffer is one short of the five-byte input, so decode_raw must refuse, while
  // decode into a string still gives all five bytes.
  uint8_t buf[4];
  size_t size = 0;
  for (Base base :
       {Base::Base16, Base::Base58Btc, Base::Base45, Base::Identity, Base::Base256Emoji}) {
    SCOPED_TRACE(multibase::base_name(base));
    std::string text;
    multibase::append_raw(base, "\x01\x02\x03\x04\x05", text);
    EXPECT_FALSE(multibase::decode_raw(base, text, buf, sizeof buf, &size));
    std::string five;
    ASSERT_TRUE(multibase::decode(encoded(base, "\x01\x02\x03\x04\x05"), &five));
    EXPECT_EQ(five, "\x01\x02\x03\x04\x05");
  }
}

// Identifiers order by version, codec, multihash code, digest size, then digest bytes as unsigned
// bytes, whichever byte of the digest differs (the comparison reads it eight bytes at a time).
TEST(Cid, OrderIsFieldsThenDigestBytes) {
  // The tuple compares the same fields in the same order, with the digest as a vector of unsigned
  // bytes compared lexicographically; this is the plain order that the word-at-a-time comparison
  // must match.
  auto reference = [](const ContentId& a, const ContentId& b) {
    auto key = [](const ContentId& c) {
      return std::tuple(static_cast<int>(c.version), c.codec, c.hash_code, c.digest_size,
                        std::vector<uint8_t>(c.digest.begin(), c.digest.end()));
    };
    return key(a) <=> key(b);
  };
  std::vector<ContentId> ids;
  ContentId base = raw_cid_of("base");
  ids.push_back(base);
  // The positions sit at and beside the eight-byte word boundaries, and 0x7f/0x80 would expose any
  // signed comparison.
  for (size_t at : {0, 1, 7, 8, 15, 31, 40, 63}) {
    for (uint8_t byte : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      ContentId c = base;
      c.digest[at] = byte;
      ids.push_back(c);
    }
  }
  // These three differ from base only in a field that is compared before the digest.
  ContentId structured = base;
  structured.codec = kCodecDagCbor;
  ContentId shorter = base;
  shorter.digest_size = 20;
  ContentId v0 = base;
  v0.version = CidVersion::V0;
  ids.insert(ids.end(), {structured, shorter, v0});
  // Every pair is checked in both directions, so the order must also be consistent with equality.
  for (const ContentId& a : ids) {
    for (const ContentId& b : ids) {
      ASSERT_EQ(a <=> b, reference(a, b));
      ASSERT_EQ(a == b, reference(a, b) == 0);
    }
  }
}

// A rehomed identity keeps its identifier over the copy, and only a copy of the same bytes is
// taken; the string the bytes were first cut from is then let go.
TEST(Identified, RehomesOnlyToTheSameBytes) {
  std::weak_ptr<const std::string> first;
  Identified id = [&] {
    // slice(5, 5) of "head|bytes|tail" holds "bytes", while the whole string stays alive through
    // the slice.
    auto whole = std::make_shared<const std::string>("head|bytes|tail");
    first = whole;
    return Identified::identify(SharedBytes(whole).slice(5, 5));
  }();
  const SharedBytes elsewhere = SharedBytes(std::string("[bytes]")).slice(1, 5);
  // "bytez" differs in one byte, so rehome refuses it and the first string stays alive.
  EXPECT_FALSE(id.rehome(SharedBytes(std::string("bytez"))));
  EXPECT_FALSE(first.expired());
  ASSERT_TRUE(id.rehome(elsewhere));
  // After a successful rehome nothing holds the first string any more.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(id.id(), raw_cid_of("bytes"));
  // The identified bytes now are the copy's own buffer, not a copy of it.
  EXPECT_EQ(id.bytes()->data(), elsewhere->data());
}

}  // namespace
}  // namespace zirm::codec
