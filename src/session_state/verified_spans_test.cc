#include "session_state/verified_spans.h"

#include <gtest/gtest.h>

#include <string>

namespace zirm::session_state {
namespace {

struct Filed {
  ContentId id;
  SharedBytes bytes;
};

Filed file(VerifiedSpans& spans, const std::string& text, frame::Span span) {
  SharedBytes bytes(text);
  const ContentId id = codec::raw_cid_of(text);
  spans.insert(id, bytes, span, VerifiedSpan{"user", true, bytes, std::string_view(*bytes)});
  return Filed{id, bytes};
}

Filed file_whole(VerifiedSpans& spans, const std::string& text) {
  return file(spans, text, frame::Span{0, text.size()});
}

TEST(VerifiedSpans, FindsASpanByItsMaterialWholeOrAsGiven) {
  VerifiedSpans spans;
  const Filed whole = file_whole(spans, R"({"content":"hi","role":"user"})");
  ASSERT_NE(spans.find(whole.id, std::nullopt), nullptr);
  EXPECT_EQ(spans.find(whole.id, std::nullopt), spans.find(whole.id, frame::Span{0, 30}));
  EXPECT_EQ(spans.find(whole.id, frame::Span{0, 29}), nullptr);
  ASSERT_NE(spans.material(whole.id), nullptr);
  EXPECT_EQ(*spans.material(whole.id)->operator->(), *whole.bytes);

  // A second span of a material is filed beside the first; the whole is still the whole.
  const Filed part = file(spans, "[1,2]", frame::Span{1, 2});
  spans.insert(part.id, part.bytes, frame::Span{0, 5}, VerifiedSpan{"user", false, part.bytes, {}});
  EXPECT_TRUE(spans.find(part.id, frame::Span{1, 2})->admitted);
  EXPECT_FALSE(spans.find(part.id, std::nullopt)->admitted);
  EXPECT_EQ(spans.find(codec::raw_cid_of("never filed"), std::nullopt), nullptr);
}

// What none of the last three checks named goes once the table has doubled since it was last cut
// down; what they named stays, whatever its age.
TEST(VerifiedSpans, KeepsWhatTheLastChecksNamed) {
  VerifiedSpans spans;
  std::vector<Filed> old;
  for (int i = 0; i < 70; ++i) old.push_back(file_whole(spans, "old " + std::to_string(i)));
  spans.end_check();  // cut down at once, but every entry was named by this check
  EXPECT_EQ(spans.size(), 70u);
  for (int check = 0; check < 3; ++check) {
    ASSERT_NE(spans.find(old[0].id, std::nullopt), nullptr);
    spans.end_check();
  }
  EXPECT_EQ(spans.size(), 70u) << "not cut before the table doubles";
  for (int i = 0; i < 140; ++i) file_whole(spans, "new " + std::to_string(i));
  spans.end_check();
  EXPECT_EQ(spans.size(), 141u);
  EXPECT_NE(spans.find(old[0].id, std::nullopt), nullptr);
  EXPECT_EQ(spans.find(old[1].id, std::nullopt), nullptr);
  EXPECT_EQ(spans.material(old[69].id), nullptr);
  EXPECT_NE(spans.find(codec::raw_cid_of("new 139"), std::nullopt), nullptr);
}

}  // namespace
}  // namespace zirm::session_state
