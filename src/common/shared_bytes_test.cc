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

// What follows a slice is the rest of its string, cut at `n`, and nothing after its end.
TEST(SharedBytes, FollowingIsTheRestOfTheString) {
  const SharedBytes whole(std::string("0123456789"));
  const struct {
    SharedBytes bytes;
    size_t n;
    std::string_view following;
  } cases[] = {
      {whole.slice(2, 3), 4, "5678"},    // cut at n
      {whole.slice(2, 3), 99, "56789"},  // up to the end
      {whole.slice(7), 4, ""},           // a slice that ends the string
      {whole, 4, ""},
      {whole.slice(0, 0), 2, "01"},  // an empty slice at the start
      {SharedBytes(), 4, ""},        // no string at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes.following(c.n), c.following) << *c.bytes << " " << c.n;
    if (!c.following.empty())
      EXPECT_EQ(c.bytes.following(c.n).data(), c.bytes->data() + c.bytes->size());
  }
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
