/*
 * Describes the TaskReply wire form as constexpr field tables that the generic json record codec
 * walks. to_json writes through kReply and from_json reads through it, and kReply nests kMetrics,
 * which nests kUsage, kTotals, kCost and kEndReason. The tables fix the field names, their order
 * and which are required, and task_reply_rows exposes the same kReplyFields that drive reading and
 * writing.
 */
#include "acp/task_reply_format.h"

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "common/text.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/record.h"

namespace zirm::acp {

namespace {

using fields::field;
using fields::optional;
using fields::Writing;
using json::JStatus;
using json::Reader;
using json::record;
using json::unsigned_codec;
using json::UnsignedShape;

// Unsigned values: an integer beyond 64 bits is still named as the integer written.
constexpr UnsignedShape kU32Shape{UINT32_MAX, "u32", true, 4};
constexpr UnsignedShape kU64Shape{UINT64_MAX, "u64", true, 8};
constexpr auto kU32 = unsigned_codec<uint32_t, kU32Shape>();
constexpr auto kU64 = unsigned_codec<uint64_t, kU64Shape>();

// end_reason uses the names of kEndReasonNames, which must stay in the enumerators' order.
constexpr auto kEndReason = json::enumeration<EndReason, kEndReasonNames, /*kRefuseAsType=*/true>();

// The cost: the shortest decimal that reads back the same, or null when it is not finite.
void write_cost(const json::Codec&, const void* v, std::string& out) {
  const double cost = *static_cast<const double*>(v);
  // Reached only for a held cost, since an empty optional is left out. NaN and infinities become
  // null, which reads back as no cost, so a non-finite value does not survive a round trip.
  if (std::isfinite(cost))
    json::write_f64(cost, out, json::ExponentSign::Always);
  else
    out += "null";
}
JStatus read_cost(const json::Codec&, Reader& r, void* out) {
  // A read failure returns early through the macro; otherwise the parsed double is stored and Unit
  // signals success.
  ZIRM_ASSIGN_OR_RETURN(*static_cast<double*>(out), r.read_f64());
  return Unit{};
}
constexpr json::TypedCodec<double> kCost{{write_cost, read_cost}};

// Both counts are required, so a usage object missing either one fails the whole reply.
constexpr json::Field kUsageFields[] = {
    field<&TokenUsage::input_tokens>("input_tokens", kU32).required(),
    field<&TokenUsage::output_tokens>("output_tokens", kU32).required(),
};
constexpr std::string_view kUsageName = "struct TokenUsage";
constexpr auto kUsage = record<TokenUsage, kUsageFields, kUsageName, json::kSkipAnyDepth>();

constexpr json::Field kTotalsFields[] = {
    field<&UsageTotals::attempts>("attempts", kU32).required(),
    field<&UsageTotals::usage_missing>("usage_missing", kU32).required(),
    field<&UsageTotals::in_tokens>("in_tokens", kU64).required(),
    field<&UsageTotals::out_tokens>("out_tokens", kU64).required(),
    field<&UsageTotals::usage_complete>("usage_complete", json::kBool).required(),
};
constexpr std::string_view kTotalsName = "struct UsageTotals";
constexpr auto kTotals = record<UsageTotals, kTotalsFields, kTotalsName, json::kSkipAnyDepth>();

constexpr json::Field kMetricsFields[] = {
    field<&TurnMetrics::elapsed_ms>("elapsed_ms", kU64).required(),
    optional<&TurnMetrics::usage>("usage", kUsage),
    optional<&TurnMetrics::attempts>("attempts", kTotals),
    optional<&TurnMetrics::cost_usd>("cost_usd", kCost),
    field<&TurnMetrics::model_id>("model_id", json::kText).required(),
    field<&TurnMetrics::endpoint>("endpoint", json::kText).required(),
    // Left out when 0; absent reads as 0 (null is still refused).
    field<&TurnMetrics::hallucinations>("hallucinations", kU32).writing(Writing::WhenNotDefault),
    optional<&TurnMetrics::end_reason>("end_reason", kEndReason),
};
constexpr std::string_view kMetricsName = "struct TurnMetrics";
constexpr auto kMetrics = record<TurnMetrics, kMetricsFields, kMetricsName, json::kSkipAnyDepth>();

// The first five fields are required. The three optional ones are left out when empty, which is
// why make_task_reply's output has no raw_emission or metrics.
constexpr json::Field kReplyFields[] = {
    field<&TaskReply::model_id>("model_id", json::kText).required(),
    field<&TaskReply::content>("content", json::kText).required(),
    field<&TaskReply::diff>("diff", json::kText).required(),
    field<&TaskReply::empty_diff>("empty_diff", json::kBool).required(),
    field<&TaskReply::diff_applied>("diff_applied", json::kBool).required(),
    optional<&TaskReply::emission_shape>("emission_shape", json::kText),
    optional<&TaskReply::raw_emission>("raw_emission", json::kText),
    optional<&TaskReply::metrics>("metrics", kMetrics),
};
constexpr std::string_view kReplyName = "struct TaskReply";
constexpr auto kReply = record<TaskReply, kReplyFields, kReplyName, json::kSkipAnyDepth>();

}  // namespace

// The table has static storage, so the span stays valid for the program's life.
std::span<const json::Field> task_reply_rows() { return kReplyFields; }

std::string to_json(const TaskReply& reply) {
  std::string out;
  // Room for the texts as they stand; escapes are rare in replies.
  out.reserve(reply.content.size() + reply.diff.size() + reply.model_id.size() + 128 +
              (reply.raw_emission ? reply.raw_emission->size() : 0));
  json::write(kReply, reply, out);
  return out;
}

Result<TaskReply, AcpError> from_json(std::string_view text, json::Utf8 utf8) {
  auto reply = json::read_text(kReply, text, utf8);
  // The reader's message, with its line and column, follows the "decode: " prefix; no partial
  // reply is returned.
  if (!reply.ok()) return err(AcpError{"decode: " + reply.error().display()});
  return std::move(reply).value();
}

}  // namespace zirm::acp
