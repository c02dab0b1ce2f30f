/*
 * Checks the byte form tool_invocation_json writes for two invocations: a fresh one, whose
 * not-yet-happened members come out as null and whose sources list is empty, and one with every
 * member set, the largest ordinal and a call whose strings need escaping.
 */
#include "session_state/tools.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/cid.h"

namespace zirm::session_state {
namespace {

// Seeds become structured identifiers without a check; quoted gives the quoted text form the
// writer puts out for one.
ContentId id_of(std::string_view seed) { return codec::structured_cid_unchecked(seed); }
std::string quoted(std::string_view seed) { return "\"" + codec::cid_text(id_of(seed)) + "\""; }

// The form's bytes, member by member: the host compares them, so neither order, escapes nor the
// nulls of what has not happened yet may move.
TEST(ToolInvocationJson, WritesEveryMemberInItsOrderAndForm) {
  // The remaining members keep their defaults: state Queued, no execution, return or delivery, no
  // sources.
  ToolInvocation fresh{id_of("call"), id_of("reply"), 0, json::Value(json::Object{})};
  // The call comes back with its object keys sorted ("arguments" before "name", "function" before
  // "id"), U+0001 escaped and U+2028 and é written as they are, as the expected text shows.
  auto call = json::parse_text(
      R"({"id":"c\"1\\","function":{"name":"read\u0001\u2028é","arguments":{"n":-2,"x":1.5e300}}})");
  ASSERT_TRUE(call.ok());
  // 18446744073709551615 is the largest uint64_t, written in full.
  ToolInvocation done{id_of("call"),   id_of("reply"),           18446744073709551615u,
                      call.value(),    CallState::HostResolved,  ExecutionClass::TimedOut,
                      id_of("return"), {id_of("a"), id_of("b")}, id_of("delivery")};
  const std::pair<const ToolInvocation*, std::string> cases[] = {
      {&fresh, "{\"id\":" + quoted("call") + ",\"reply\":" + quoted("reply") +
                   ",\"ordinal\":0,\"call\":{},\"state\":\"queued\",\"execution\":null,"
                   "\"returned\":null,\"retained_sources\":[],\"delivery\":null}"},
      {&done, "{\"id\":" + quoted("call") + ",\"reply\":" + quoted("reply") +
                  ",\"ordinal\":18446744073709551615,\"call\":{\"function\":{\"arguments\":{"
                  "\"n\":-2,\"x\":1.5e300},\"name\":\"read\\u0001\u2028é\"},\"id\":\"c\\\"1\\\\\"},"
                  "\"state\":\"host_resolved\",\"execution\":\"timed_out\",\"returned\":" +
                  quoted("return") + ",\"retained_sources\":[" + quoted("a") + "," + quoted("b") +
                  "],\"delivery\":" + quoted("delivery") + "}"},
  };
  for (const auto& [invocation, expected] : cases) {
    EXPECT_EQ(tool_invocation_json(*invocation), expected);
  }
}

}  // namespace
}  // namespace zirm::session_state
