#include "composition/composition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cid.h"
#include "json/json.h"

namespace zirm::composition {
namespace {

// A chat message {"content": content, "role": "user"}.
json::Value user(std::string content) {
  json::Object o;
  o.emplace("content", json::Value(std::move(content)));
  o.emplace("role", json::Value(std::string("user")));
  return json::Value(std::move(o));
}

// --- Page cards --------------------------------------------------------------------------------

TEST(CompositionPageCards, PreviewsAreCutByCharactersAndParkedComparesWholeEntries) {
  const ContentId event = codec::structured_cid_unchecked("event");
  const journal::Entry entry{event, codec::raw_cid_of("m"), "user", frame::Span{0, 10}};
  journal::Entry other_span = entry;
  other_span.span.end = 9;
  std::vector<journal::Entry> inventory = {entry, other_span, entry};
  std::vector<TranscriptItem> items = {
      {10, {}, event, true}, {9, {}, event, false}, {10, {}, event, false}};
  std::string text200;
  for (int i = 0; i < 40; ++i)
    text200 +=
        "\xc3\xa9\xe2\x82\xac"
        "abc";  // 5 characters, 8 bytes
  // The compact text {"content":"...","role":"user"} of the first is 228 characters long.
  std::vector<json::Value> messages = {user(text200), user("short"), json::Value(std::string("x"))};
  auto cards = composition_page_cards(inventory, {entry}, items, messages, 0, 3);
  ASSERT_EQ(cards.size(), 3u);
  std::string cut = "{\"content\":\"";  // 12 characters, then 84 of the text: 16 repeats and 4 more
  for (int i = 0; i < 16; ++i)
    cut +=
        "\xc3\xa9\xe2\x82\xac"
        "abc";
  cut +=
      "\xc3\xa9\xe2\x82\xac"
      "ab";
  EXPECT_EQ(cards[0].preview, cut);
  EXPECT_EQ(cards[1].preview, R"({"content":"short","role":"user"})");
  EXPECT_EQ(cards[2].preview, "\"x\"");
  EXPECT_EQ(cards[0].cid, codec::cid_text(event));
  EXPECT_FALSE(cards[0].parked);
  EXPECT_TRUE(cards[1].parked);  // the same event over another span is not the before view's entry
  EXPECT_TRUE(cards[0].required);
  EXPECT_EQ(cards[1].bytes, 9u);
  EXPECT_TRUE(composition_page_cards(inventory, {}, items, messages, 2, 2).empty());
  EXPECT_EQ(composition_page_cards(inventory, {}, items, messages, 1, 3).size(), 2u);
}

}  // namespace
}  // namespace zirm::composition
