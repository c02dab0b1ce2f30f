/*
 * Tests the session-identifier parser, printer, generator and both hashes against fixed texts and
 * numbers. Every accepted form must give the one identifier whose lower-case hyphenated text
 * round-trips. Each refused text must give the exact error kind, fault and display text.
 * Generation runs on a fault-injecting OS, once with fixed random bytes and once with a failing
 * random source, and then twice on the real OS.
 */
#include "identifiers/identifiers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/os_fault_test_support.h"

namespace zirm::identifiers {
namespace {

// Each accepted form is compared with the identifier parsed from the canonical text, so all five
// forms must name the same 16 bytes.
TEST(SessionId, ParsesItsFourFormsInEitherCase) {
  const std::string text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const SessionId id = parse_session_id(text).value();
  EXPECT_EQ(session_id_text(id), text);
  for (const char* form :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    auto parsed = parse_session_id(form);
    ASSERT_TRUE(parsed.ok()) << form;
    EXPECT_EQ(parsed.value(), id) << form;
  }
  EXPECT_EQ(session_id_text(parse_session_id("00000000-0000-0000-0000-000000000000").value()),
            "00000000-0000-0000-0000-000000000000");
}

TEST(SessionId, RefusalsDescribeTheFault) {
  using Kind = IdentifierError::Kind;
  // Fault positions are byte indices into the whole input. The `X` after the nine-byte "urn:uuid:"
  // prefix is reported at 44, that is 9 + 35. A two-byte character is quoted whole at the index of
  // its first byte, and a control byte is quoted escaped.
  struct Case {
    const char* text;
    Kind kind;
    const char* fault;
  } cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c", Kind::Length, "invalid length: found 31"},
      {"", Kind::Length, "invalid length: found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", Kind::Character,
       "invalid character: found `g` at 35"},
      {"67e5504410b1426f9247bb680e5fe0c\xc3\xa9", Kind::Character,
       "invalid character: found `\xc3\xa9` at 31"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cX", Kind::Character,
       "invalid character: found `X` at 44"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", Kind::GroupCount,
       "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", Kind::GroupLength,
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", Kind::GroupLength,
       "invalid group length in group 4: expected 12, found 13"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}", Kind::GroupLength,
       "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\x01", Kind::Character,
       "invalid character: found `\\u{1}` at 35"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_session_id(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    EXPECT_EQ(parsed.error().fault, c.fault) << c.text;
    // The display text is the fault behind the fixed "invalid session id: " prefix, so the two
    // must change together.
    EXPECT_EQ(parsed.error().display(), std::string("invalid session id: ") + c.fault);
  }
}

// With every random byte 0xff, forcing the version nibble to 4 and the variant bits to binary 10
// turns groups three and four into "4fff" and "bfff". The sticky fault makes every later random
// read fail with EIO, which is returned as the error. Character 14 of the text is the version
// digit.
TEST(SessionId, NewIdsAreVersionFourOfTheRfcVariant) {
  testing::FaultyOs os;
  os.random = {0xff};
  EXPECT_EQ(session_id_text(new_session_id(os).value()), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  os.fail(testing::Call::Random, 1, EIO, /*sticky=*/true);
  EXPECT_EQ(new_session_id(os).error(), EIO);
  const SessionId a = new_session_id(real_os()).value(), b = new_session_id(real_os()).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(session_id_text(a)[14], '4');
}

// The empty text hashes to the FNV-1a starting value, since no byte is mixed in. The first eight
// bytes 01 00 00 00 00 00 00 00, read little-endian, give 1. Eight 0xff bytes read as -1, which is
// returned as -2.
TEST(Identifiers, HashesAreStable) {
  EXPECT_EQ(model_id_hash(""), static_cast<int64_t>(0xcbf29ce484222325ull));
  EXPECT_EQ(model_id_hash("a"), static_cast<int64_t>(0xaf63dc4c8601ec8cull));
  SessionId id = parse_session_id("0100000000000000ffffffffffffffff").value();
  EXPECT_EQ(session_id_hash(id), 1);
  id.bytes.fill(0xff);
  EXPECT_EQ(session_id_hash(id), -2);
}

}  // namespace
}  // namespace zirm::identifiers
