/*
 * Checks the text CommonError::display gives for each kind and the positions check_utf8 reports. A
 * durable failure carries the negated errno, and kWroteNothing selects the fixed text in place of
 * the system's.
 */
#include "common/common_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/os.h"
#include "common/utf8.h"

namespace zirm {
namespace {

TEST(CommonError, EachKindShowsItsText) {
  using Kind = CommonError::Kind;
  struct Case {
    CommonError error;
    const char* text;
  } cases[] = {
      {CommonError::invalid_utf8(3, 2), "invalid utf-8 sequence of 2 bytes from index 3"},
      {CommonError::invalid_utf8(5, 0), "incomplete utf-8 byte sequence from index 5"},
      {CommonError::durable(Kind::Write, kWroteNothing),
       "write failed: failed to write whole buffer"},
      {CommonError::durable(Kind::Write, -ENOSPC),
       "write failed: No space left on device (os error 28)"},
      {CommonError::durable(Kind::Sync, -EIO), "sync failed: Input/output error (os error 5)"},
      {CommonError::durable(Kind::Close, -EIO), "close failed: Input/output error (os error 5)"},
      {CommonError::durable(Kind::Place, -EEXIST), "place failed: File exists (os error 17)"},
      {CommonError::durable(Kind::SyncDir, -EIO),
       "sync directory failed: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The check reports where the invalid sequence starts and how long it is, or that the text ends
// inside one.
TEST(CommonError, CheckUtf8SaysWhereTheTextStopsBeingUtf8) {
  // A complete two-byte character is valid, so no error is returned.
  EXPECT_FALSE(check_utf8("plain \xc3\xa9").has_value());
  struct Case {
    std::string_view text;
    size_t valid_up_to, error_len;
  } cases[] = {
      {"ab\xff", 2, 1},
      {"a\xe2\x82z", 1, 2},
      {"abcdefghij\xed\xa0\x80", 10, 1},  // a surrogate
      {"a\xe2\x82", 1, 0},
  };
  // In "a\xe2\x82z" a three-byte lead and one continuation byte are followed by 'z', which gives 2
  // bytes from index 1. "a\xe2\x82" ends inside that same sequence, so error_len is 0.
  for (const Case& c : cases) {
    const std::optional<CommonError> bad = check_utf8(c.text);
    ASSERT_TRUE(bad.has_value()) << c.text;
    EXPECT_EQ(bad->kind, CommonError::Kind::InvalidUtf8);
    EXPECT_EQ(bad->valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(bad->error_len, c.error_len) << c.text;
  }
}

}  // namespace
}  // namespace zirm
