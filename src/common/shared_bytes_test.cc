#include "common/shared_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace zirm {
namespace {

// A slice, and a slice of it, view the bytes where they are and keep them alive alone.
TEST(SharedBytes, SlicesViewTheirStringAndKeepItAlive) {
  SharedBytes inner;
  const char* at = nullptr;
  {
    SharedBytes whole(std::string("0123456789abcdef"));
    at = whole->data();
    const SharedBytes middle = whole.slice(4, 8);
    inner = middle.slice(2);
    EXPECT_EQ(*middle, "456789ab");
    EXPECT_EQ(*whole.slice(10, 100), "abcdef");
    EXPECT_EQ(*whole.slice(16), "");
  }
  EXPECT_EQ(*inner, "6789ab");
  EXPECT_EQ(inner->data(), at + 6);
  EXPECT_EQ(SharedBytes()->size(), 0u);
}

TEST(SharedBytes, SameBytesComparesContentWhereverItIs) {
  const std::string text = "abcabc";
  const std::string_view v = text;
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {v.substr(0, 3), v.substr(3, 3), true},   // equal bytes elsewhere
      {v.substr(0, 3), v.substr(0, 3), true},   // the same memory
      {v.substr(0, 3), v.substr(1, 3), false},  // other bytes
      {v.substr(0, 3), v.substr(0, 2), false},  // a prefix
      {v.substr(0, 0), v.substr(4, 0), true},   // nothing
  };
  for (const auto& c : cases) EXPECT_EQ(same_bytes(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace zirm
