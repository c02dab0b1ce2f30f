#include "acp/task_reply_format.h"

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "common/text.h"
#include "json/json.h"
#include "json/reader.h"

namespace zirm::acp {

namespace {

using json::JStatus;
using json::Reader;

// --- Values -------------------------------------------------------------------------------------

// An unsigned field: an integer no larger than `max`. A negative or too large integer is the
// right type with a wrong value; a number with a fraction or an exponent is the wrong type.
json::JResult<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expecting) {
  const int c = r.skip_ws();
  if (c < 0) return err(r.peek_error("EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return err(r.peek_invalid_type(expecting));
  const size_t start = r.index();
  ZIRM_ASSIGN_OR_RETURN(json::Value v, r.read_value());
  if (v.kind() == json::Value::Kind::U64 && v.as_u64() <= max) return v.as_u64();
  json::Error e;
  if (v.kind() == json::Value::Kind::F64) {
    // An integer beyond 64 bits reads as a float; it is still an integer as written.
    const std::string_view written = r.input().substr(start, r.index() - start);
    if (written.find_first_of(".eE") == std::string_view::npos) {
      e = Reader::invalid_value("integer `" + std::string(written) + "`", expecting);
    } else {
      e = Reader::invalid_type(json::describe(v), expecting);
    }
  } else {
    e = Reader::invalid_value(json::describe(v), expecting);
  }
  r.fix(e);
  return err(std::move(e));
}

// An optional value: null is none, anything else is read by `read` into the emplaced value.
template <class X, class Read>
JStatus read_optional(Reader& r, std::optional<X>& slot, Read read) {
  if (r.skip_ws() == 'n') {
    slot.reset();
    return r.read_unit();
  }
  return read(slot.emplace());
}

constexpr json::NameSet kEndReasonSet{kEndReasonNames, std::size(kEndReasonNames)};

JStatus read_end_reason(Reader& r, EndReason& out) {
  const int c = r.skip_ws();
  if (c != '"' && c != '{') {
    if (c < 0) return err(r.peek_error("EOF while parsing a value"));
    return err(r.peek_invalid_type("variant identifier"));
  }
  ZIRM_ASSIGN_OR_RETURN(size_t i, r.read_unit_enum(kEndReasonSet));
  out = static_cast<EndReason>(i);
  return Unit{};
}

void write_text(std::string_view s, std::string& out) { json::write_escaped_str(s, out); }

void write_cost(double cost, std::string& out) {
  if (std::isfinite(cost)) json::write_f64(cost, out, json::ExponentSign::Always);
  else out += "null";
}

// --- Field tables -------------------------------------------------------------------------------

// One field of record R: its key, whether reading requires it, whether writing includes it, and
// how its value is written and read.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  bool (*written)(const R&);
  void (*write)(const R&, std::string&);
  JStatus (*read)(Reader&, R&);
};

template <class M>
struct MemberOf;
template <class R, class X>
struct MemberOf<X R::*> {
  using Record = R;
  using Type = X;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

template <class R>
bool always(const R&) {
  return true;
}
template <auto M>
bool when_present(const RecordOf<M>& r) {
  return (r.*M).has_value();
}

// A record's fields and the reader's shape of it.
template <class R>
class RecordFormat {
 public:
  template <size_t N>
  RecordFormat(std::string_view expecting, const Field<R> (&fields)[N]) : fields_(fields) {
    uint64_t optional = 0;
    for (size_t i = 0; i < N; ++i) {
      names_.push_back(fields[i].name);
      if (!fields[i].required) optional |= uint64_t{1} << i;
    }
    length_text_ = std::string(expecting) + " with " + u64_text(N) + " elements";
    shape_ = json::StructShape{expecting, length_text_, json::NameSet{names_.data(), names_.size()},
                               /*skip_unknown=*/true, optional, /*skip_any_depth=*/true};
  }
  RecordFormat(const RecordFormat&) = delete;
  RecordFormat& operator=(const RecordFormat&) = delete;

  void write(const R& record, std::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const Field<R>& f : fields_) {
      if (!f.written(record)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.push_back('"');
      out.append(f.name);
      out += "\":";
      f.write(record, out);
    }
    out.push_back('}');
  }

  // Fields that do not appear keep the values `record` was built with.
  JStatus read(Reader& r, R& record) const {
    auto seen = r.read_struct(shape_, [&](size_t i) { return fields_[i].read(r, record); });
    if (!seen.ok()) return err(std::move(seen).error());
    return Unit{};
  }

 private:
  std::span<const Field<R>> fields_;
  std::vector<std::string_view> names_;
  std::string length_text_;
  json::StructShape shape_;
};

template <auto M>
constexpr Field<RecordOf<M>> text(std::string_view name) {
  using R = RecordOf<M>;
  return {name, true, always<R>, [](const R& r, std::string& out) { write_text(r.*M, out); },
          [](Reader& rd, R& r) -> JStatus {
            ZIRM_ASSIGN_OR_RETURN(r.*M, rd.read_string("a string"));
            return Unit{};
          }};
}

template <auto M>
constexpr Field<RecordOf<M>> optional_text(std::string_view name) {
  using R = RecordOf<M>;
  return {name, false, when_present<M>, [](const R& r, std::string& out) { write_text(*(r.*M), out); },
          [](Reader& rd, R& r) {
            return read_optional(rd, r.*M, [&](std::string& s) -> JStatus {
              ZIRM_ASSIGN_OR_RETURN(s, rd.read_string("a string"));
              return Unit{};
            });
          }};
}

template <auto M>
constexpr Field<RecordOf<M>> boolean(std::string_view name) {
  using R = RecordOf<M>;
  return {name, true, always<R>, [](const R& r, std::string& out) { out += (r.*M) ? "true" : "false"; },
          [](Reader& rd, R& r) -> JStatus {
            ZIRM_ASSIGN_OR_RETURN(r.*M, rd.read_bool());
            return Unit{};
          }};
}

// An unsigned field of the member's width. With `omit_zero`, 0 is left out on writing and an
// absent key reads as 0 (null is still refused).
template <auto M>
constexpr Field<RecordOf<M>> unsigned_field(std::string_view name, bool omit_zero = false) {
  using R = RecordOf<M>;
  using X = typename MemberOf<decltype(M)>::Type;
  return {name, !omit_zero,
          omit_zero ? +[](const R& r) { return r.*M != 0; } : always<R>,
          [](const R& r, std::string& out) { append_u64(r.*M, out); },
          [](Reader& rd, R& r) -> JStatus {
            // Declared here: the lambda captures nothing, and passing a local of the enclosing
            // function by value would use it.
            constexpr std::string_view kExpecting = sizeof(X) == 4 ? "u32" : "u64";
            ZIRM_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(rd, std::numeric_limits<X>::max(), kExpecting));
            r.*M = static_cast<X>(v);
            return Unit{};
          }};
}

// An optional nested record, written and read by `kFormat`.
template <auto M, const auto& kFormat>
constexpr Field<RecordOf<M>> optional_record(std::string_view name) {
  using R = RecordOf<M>;
  return {name, false, when_present<M>, [](const R& r, std::string& out) { kFormat.write(*(r.*M), out); },
          [](Reader& rd, R& r) {
            return read_optional(rd, r.*M, [&](auto& nested) { return kFormat.read(rd, nested); });
          }};
}

constexpr Field<TokenUsage> kUsageFields[] = {
    unsigned_field<&TokenUsage::input_tokens>("input_tokens"),
    unsigned_field<&TokenUsage::output_tokens>("output_tokens"),
};
const RecordFormat<TokenUsage> kUsage("struct TokenUsage", kUsageFields);

constexpr Field<UsageTotals> kTotalsFields[] = {
    unsigned_field<&UsageTotals::attempts>("attempts"),
    unsigned_field<&UsageTotals::usage_missing>("usage_missing"),
    unsigned_field<&UsageTotals::in_tokens>("in_tokens"),
    unsigned_field<&UsageTotals::out_tokens>("out_tokens"),
    boolean<&UsageTotals::usage_complete>("usage_complete"),
};
const RecordFormat<UsageTotals> kTotals("struct UsageTotals", kTotalsFields);

constexpr Field<TurnMetrics> kMetricsFields[] = {
    unsigned_field<&TurnMetrics::elapsed_ms>("elapsed_ms"),
    optional_record<&TurnMetrics::usage, kUsage>("usage"),
    optional_record<&TurnMetrics::attempts, kTotals>("attempts"),
    {"cost_usd", false, when_present<&TurnMetrics::cost_usd>,
     [](const TurnMetrics& m, std::string& out) { write_cost(*m.cost_usd, out); },
     [](Reader& rd, TurnMetrics& m) {
       return read_optional(rd, m.cost_usd, [&](double& cost) -> JStatus {
         ZIRM_ASSIGN_OR_RETURN(cost, rd.read_f64());
         return Unit{};
       });
     }},
    text<&TurnMetrics::model_id>("model_id"),
    text<&TurnMetrics::endpoint>("endpoint"),
    unsigned_field<&TurnMetrics::hallucinations>("hallucinations", /*omit_zero=*/true),
    {"end_reason", false, when_present<&TurnMetrics::end_reason>,
     [](const TurnMetrics& m, std::string& out) { write_text(kEndReasonNames[static_cast<size_t>(*m.end_reason)], out); },
     [](Reader& rd, TurnMetrics& m) {
       return read_optional(rd, m.end_reason, [&](EndReason& reason) { return read_end_reason(rd, reason); });
     }},
};
const RecordFormat<TurnMetrics> kMetrics("struct TurnMetrics", kMetricsFields);

constexpr Field<TaskReply> kReplyFields[] = {
    text<&TaskReply::model_id>("model_id"),
    text<&TaskReply::content>("content"),
    text<&TaskReply::diff>("diff"),
    boolean<&TaskReply::empty_diff>("empty_diff"),
    boolean<&TaskReply::diff_applied>("diff_applied"),
    optional_text<&TaskReply::emission_shape>("emission_shape"),
    optional_text<&TaskReply::raw_emission>("raw_emission"),
    optional_record<&TaskReply::metrics, kMetrics>("metrics"),
};
const RecordFormat<TaskReply> kReply("struct TaskReply", kReplyFields);

}  // namespace

std::string to_json(const TaskReply& reply) {
  std::string out;
  // Room for the texts as they stand; escapes are rare in replies.
  out.reserve(reply.content.size() + reply.diff.size() + reply.model_id.size() + 128 +
              (reply.raw_emission ? reply.raw_emission->size() : 0));
  kReply.write(reply, out);
  return out;
}

Result<TaskReply, AcpError> from_json(std::string_view text) {
  auto reply = json::read_whole<TaskReply>(text, [](Reader& r) -> json::JResult<TaskReply> {
    TaskReply reply;
    ZIRM_TRY(kReply.read(r, reply));
    return reply;
  });
  if (!reply.ok()) return err(AcpError{"decode: " + reply.error().display()});
  return std::move(reply).value();
}

}  // namespace zirm::acp
