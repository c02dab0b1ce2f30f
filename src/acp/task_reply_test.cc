/*
 * Pins the blank rule, the constructor's refusal and derivation, and the exact bytes of the wire
 * form, including the widest unsigned values and a non-finite cost.
 */
#include "acp/task_reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "acp/task_reply_format.h"

namespace zirm::acp {
namespace {

TEST(TaskReply, TheBlankRuleCountsOnlyUnicodeWhiteSpace) {
  for (const char* blank : {"", " \t\r\n\v\f", "\xc2\x85\xc2\xa0",
                            "\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe3\x80\x80"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  // U+001F, U+200B and a byte that is not UTF-8 are not white space.
  for (const char* text : {"\x1f", "\xe2\x80\x8b", " \xff", " x "})
    EXPECT_FALSE(is_blank(text)) << text;
}

TEST(TaskReply, TheConstructorRefusesAnEmptyModelAndDerivesEmptyDiff) {
  auto refused = make_task_reply("", "c", "d", false, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "TaskReply.model_id is mandatory and must not be empty");
  // A model id of one space is accepted, as only an empty one is refused, while a diff of a space
  // and a newline is blank. The expected text has no raw_emission or metrics because the
  // constructor sets neither.
  auto made = make_task_reply(" ", "c", " \n", true, "prose");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->empty_diff);
  EXPECT_EQ(
      to_json(made.value()),
      R"({"model_id":" ","content":"c","diff":" \n","empty_diff":true,"diff_applied":true,"emission_shape":"prose"})");
}

TEST(TaskReply, EveryFieldSurvivesTheWireFormInItsPlace) {
  // Uses UINT64_MAX and UINT32_MAX at their edges, a cost with decimal exponent 20 written as
  // 1.5e+20 because 20 lies beyond 15, and a nonzero hallucinations count that is therefore
  // written. Comparing bytes checks every field's place.
  const std::string text =
      R"({"model_id":"m","content":"c","diff":"","empty_diff":false,"diff_applied":false,"emission_shape":"s",)"
      R"("raw_emission":"r","metrics":{"elapsed_ms":18446744073709551615,"usage":{"input_tokens":1,)"
      R"("output_tokens":4294967295},"attempts":{"attempts":2,"usage_missing":1,"in_tokens":3,"out_tokens":4,)"
      R"("usage_complete":false},"cost_usd":1.5e+20,"model_id":"mm","endpoint":"e","hallucinations":7,)"
      R"("end_reason":"verification_incomplete"}})";
  auto reply = from_json(text);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(to_json(reply.value()), text);
  EXPECT_EQ(reply->metrics->end_reason, EndReason::VerificationIncomplete);
  EXPECT_EQ(reply->metrics->cost_usd, 1.5e20);
}

TEST(TaskReply, ANonFiniteCostIsWrittenAsNullAndReadBackAsNone) {
  TaskReply reply;
  reply.model_id = "m";
  reply.metrics.emplace();
  reply.metrics->cost_usd = std::nan("");
  const std::string text = to_json(reply);
  EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos);
  auto back = from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->metrics->cost_usd.has_value());
  // The null read back leaves no cost, so writing again omits the key.
  EXPECT_EQ(to_json(back.value()).find("cost_usd"), std::string::npos);
}

}  // namespace
}  // namespace zirm::acp
