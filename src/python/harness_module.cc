// The `harness` submodule: the `Session` class, the Python face of one recorded agent run. Every
// method is one declaration; the kit runs the calling protocol around it. The borrow is taken
// before any argument is converted, so a callback run during conversion (an __index__, a
// finaliser) that re-enters the same session is refused instead of seeing it half-changed.
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cid.h"
#include "common/utf8.h"
#include "frame/event.h"
#include "journal/session_config.h"
#include "json/json.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"
#include "session/session.h"
#include "store/session_store.h"

namespace zirm::py {

using codec::ContentId;
using journal::HResult;
using session::Session;

namespace {

// --- Argument kinds of the session ------------------------------------------------------------

// The settings of a run, read from their JSON text; left out, the defaults ("{}").
struct Settings : Text {
  using Value = journal::SessionConfig;
  static json::JResult<journal::SessionConfig> parse(std::string_view raw) {
    return journal::session_config_from_json(raw);
  }
};
constexpr char kNoSettings[] = "{}";
constexpr char kNoSettingsShown[] = "\"{}\"";
using SettingsOr = Defaulted<Settings, kNoSettings, kNoSettingsShown>;

// A JSON text whose every string the operation keeps whole in one stored record (a message's
// compact text, a request's template): read with the session's record limit as its string cap, so
// that a string too long to store is refused as the store refuses such material, without the
// string ever being held.
using JsonOrBudget = std::variant<json::Error, HarnessError>;
JsonOrBudget stored_json_failure(const Session& s, json::Error e) {
  if (e.kind == json::Error::Kind::OverCap)
    return HarnessError(store::record_limit_exceeded(s.record_limit()));
  return e;
}
struct StoredJson : Text {
  using Value = json::Value;
  static Result<json::Value, JsonOrBudget> parse(std::string_view raw, const Session& s) {
    auto v = json::parse_text(raw, s.record_limit());
    if (!v.ok()) return err(stored_json_failure(s, std::move(v).error()));
    return std::move(v).value();
  }
};
// A provider message list, read as StoredJson reads and made ready for recording. A list that is
// only recorded keeps each message's compact text alone, not the value read.
template <session::MessageValues kKeep, session::ListText kHold = session::ListText::Release>
struct MessagesOf : Text {
  using Value = session::MessageList;
  static Result<session::MessageList, JsonOrBudget> parse(std::string_view raw, const Session& s) {
    auto messages = s.read_messages(raw, kKeep, kHold);
    if (!messages.ok()) return err(stored_json_failure(s, std::move(messages).error()));
    return std::move(messages).value();
  }
};
using Messages = MessagesOf<session::MessageValues::Keep>;
// Projection weighs messages by what their preparation took from them, so it keeps no value either.
using RecordedMessages = MessagesOf<session::MessageValues::Drop>;
// A conversation recorded on its own is usually sent as the turn's request next, byte for byte, and
// a tool batch's list is usually the start of the next turn's.
using TranscribedMessages = MessagesOf<session::MessageValues::Drop, session::ListText::Hold>;

using VerdictName = Name<frame::kVerdictNames, std::size(frame::kVerdictNames)>;

// The kind of a tool return, matched exactly; left out, "observed".
struct ReturnKindName : Text {
  using Value = journal::ToolReturnKind;
  static Result<journal::ToolReturnKind, ValueRefusal> parse(std::string_view raw) {
    for (size_t i = 0; i < std::size(journal::kToolReturnKindNames); ++i) {
      if (journal::kToolReturnKindNames[i] == raw) return static_cast<journal::ToolReturnKind>(i);
    }
    return err(ValueRefusal{"tool return kind must be observed, failed, retrieval, or host"});
  }
};
constexpr char kObserved[] = "observed";
constexpr char kObservedShown[] = "\"observed\"";
using ReturnKind = Defaulted<ReturnKindName, kObserved, kObservedShown>;
// The retained sources of a tool return; left out, none.
constexpr char kNoSources[] = "[]";
constexpr char kNoSourcesShown[] = "\"[]\"";
using RetainedSources = Defaulted<IdArray, kNoSources, kNoSourcesShown>;
using ToolReturnFailure = std::variant<ValueRefusal, CommonError, codec::CodecError, HarnessError>;

// --- Results ----------------------------------------------------------------------------------

// The receipt of a recorded request. The request is recorded by now, so a body that is not text
// fails here after the journal has it; the host still learns why.
PyObject* receipt_result(const HResult<session::RequestReceipt>& recorded) {
  if (!recorded.ok()) return raise(recorded.error());
  auto receipt = session::ReceiptJson::of(recorded.value());
  if (!receipt.ok()) return raise(receipt.error());
  return laid_out_text(receipt.value());
}

// Adds `ms` to `e`, carrying nanoseconds into seconds; past the largest duration it stays there,
// so a host that over-reports can only exhaust the budget, never wrap it back to zero.
void add_elapsed(session::Elapsed& e, uint64_t ms) {
  constexpr uint32_t kNanosPerSecond = 1000000000;
  uint64_t seconds = ms / 1000;
  uint32_t nanos = e.nanos + static_cast<uint32_t>(ms % 1000) * 1000000;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;  // ms / 1000 is far below UINT64_MAX, so this cannot wrap
  }
  if (e.seconds > UINT64_MAX - seconds) {
    e.seconds = UINT64_MAX;
    e.nanos = kNanosPerSecond - 1;
    return;
  }
  e.seconds += seconds;
  e.nanos = nanos;
}

// --- The class ----------------------------------------------------------------------------------

constexpr Instance<Session> kSelf;
constexpr Static<Session> kStatic;
constexpr auto kShared = Access::Shared;
constexpr auto kExclusive = Access::Exclusive;

constexpr auto kNew = declare<SettingsOr, OptText>(
    Constructor<Session>{}, "__new__", Access::None, {"config_json", "directory"}, nullptr,
    [](journal::SessionConfig settings,
       std::optional<std::string_view> directory) -> HResult<Session> {
      if (!directory) return Session::create_in_memory(real_os(), std::move(settings));
      ZIRM_ASSIGN_OR_RETURN(
          store::SessionStore st,
          store::SessionStore::open_directory(real_os(), *directory, settings.max_record_bytes));
      return Session::create_run(std::move(st), std::move(settings));
    });

constexpr auto kRestore = declare<Text, Id, Text>(
    kStatic, "restore", Access::None, {"directory", "head", "authority"},
    "Restore only after the recorded run and its authority have been verified.",
    [](std::string_view directory, const ContentId& head,
       std::string_view authority) -> HResult<Session> {
      ZIRM_ASSIGN_OR_RETURN(
          store::SessionStore st,
          store::SessionStore::open_directory(real_os(), directory, store::kDefaultRecordLimit));
      return Session::restore(std::move(st), head, authority);
    });

// Settings that could never have been recorded are refused before the directory is looked at.
constexpr auto kRestoreWithConfig = declare<Text, Id, Settings>(
    kStatic, "restore_with_config", Access::None, {"directory", "head", "config_json"}, nullptr,
    [](std::string_view directory, const ContentId& head,
       journal::SessionConfig settings) -> HResult<Session> {
      ZIRM_TRY(journal::validate_settings(settings));
      ZIRM_ASSIGN_OR_RETURN(
          store::SessionStore st,
          store::SessionStore::open_directory(real_os(), directory, settings.max_record_bytes));
      return Session::restore_with_config(std::move(st), head, std::move(settings));
    });

constexpr auto kRunId =
    declare<>(kSelf, "run_id", kShared, {}, nullptr, [](Session& s) { return s.run_id(); });

// A directory name need not be UTF-8; the host gets a readable path rather than an error.
constexpr auto kCheckpointPath =
    declare<>(kSelf, "checkpoint_path", kShared, {}, nullptr, [](Session& s) -> PyObject* {
      std::optional<std::string> path = s.checkpoint_path();
      if (!path) Py_RETURN_NONE;
      return PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace");
    });

constexpr auto kConfig = declare<>(kSelf, "config", kShared, {}, nullptr, [](Session& s) {
  return journal::session_config_to_json(s.settings());
});

constexpr auto kHead =
    declare<>(kSelf, "head", kShared, {}, "The durable head to retain for a subsequent restore.",
              [](Session& s) { return s.head(); });

constexpr auto kEnsureWriter =
    declare<>(kSelf, "ensure_writer", kExclusive, {},
              "Verify this process still owns the current run before host side effects.",
              [](Session& s) { return s.ensure_writer(); });

constexpr auto kStartTurn =
    declare<>(kSelf, "start_turn", kExclusive, {},
              "Reset the host's per-turn navigation and elapsed-time budgets.", [](Session& s) {
                s.start_turn();
                return Unit{};
              });

constexpr auto kAccountElapsed =
    declare<U64>(kSelf, "account_navigation_elapsed", kExclusive, {"milliseconds"},
                 "Charge the host's external navigation work to the same elapsed budget.",
                 [](Session& s, uint64_t ms) {
                   add_elapsed(s.elapsed_navigation(), ms);
                   return Unit{};
                 });

constexpr auto kRecordRequest = declare<StoredJson, Text>(
    kSelf, "record_request", kExclusive, {"body_json", "format"},
    "Record the exact request before dispatch, returning its JSON receipt.",
    [](Session& s, const json::Value& body, std::string_view format) {
      return receipt_result(s.record_request(body, format));
    });

// The body's own message member is discarded, so it is read without the cap. The list read is
// gone before the receipt's text is made: with the text, the body and the stored messages it is
// the largest thing a long request holds.
constexpr auto kRecordRenderedRequest = declare<JsonText, Text, RecordedMessages>(
    kSelf, "record_rendered_request", kExclusive, {"body_json", "format", "messages_json"}, nullptr,
    [](Session& s, const json::Value& body, std::string_view format,
       session::MessageList messages) {
      HResult<session::RequestReceipt> recorded =
          s.record_rendered_request(body, format, std::move(messages));
      return receipt_result(recorded);
    });

constexpr auto kRecordReply =
    declare<Id, Bytes>(kSelf, "record_reply", kExclusive, {"request", "bytes"},
                       "Record an observation before it can receive a verdict.",
                       [](Session& s, const ContentId& request, std::string_view bytes) {
                         return s.record_reply(request, bytes);
                       });

// The name is read before the identifier: a misspelt verdict is reported as such even when the
// identifier is wrong too.
constexpr auto kRecordVerdict =
    declare<Id, VerdictName>(kSelf, "record_verdict", kExclusive, {"reply", "verdict"},
                             "Classify an observation as answer, narration, or question.",
                             [](Session& s, const ContentId& reply, size_t verdict) {
                               return s.record_verdict(reply, static_cast<frame::Verdict>(verdict));
                             },
                             {1, 0});

constexpr auto kRecordFailure =
    declare<Id, Text>(kSelf, "record_failure", kExclusive, {"reply", "error"},
                      "Record failed adjudication without turning a pending reply into success.",
                      [](Session& s, const ContentId& reply, std::string_view error) {
                        return s.record_failure(reply, error);
                      });

constexpr auto kRecordIntervention =
    declare<Text, Id>(kSelf, "record_intervention", kExclusive, {"text", "parent"},
                      "Append an explicit host intervention, preserving its causal parent.",
                      [](Session& s, std::string_view text, const ContentId& parent) {
                        return s.record_intervention(text, parent);
                      });

constexpr auto kRecordMessages =
    declare<TranscribedMessages>(kSelf, "record_messages", kExclusive, {"messages_json"}, nullptr,
                                 [](Session& s, session::MessageList messages) {
                                   return s.record_messages(std::move(messages));
                                 });

constexpr auto kRestoredMessages =
    declare<>(kSelf, "restored_messages", kShared, {}, nullptr,
              [](Session& s) -> Result<std::string, HarnessError> {
                ZIRM_ASSIGN_OR_RETURN(auto messages, s.restored_messages());
                return json::values_to_text(messages);
              });

constexpr auto kReRead = declare<Text, U64, U64>(
    kSelf, "re_read", kExclusive, {"cid", "offset", "max_bytes"},
    "Retrieve a bounded page; access and byte limits remain host decisions.",
    [](Session& s, std::string_view cid, uint64_t offset, uint64_t max_bytes) {
      return s.re_read_page(cid, offset, max_bytes);
    });

constexpr auto kProject = declare<RecordedMessages, U64>(
    kSelf, "project", kExclusive, {"messages_json", "max_bytes"},
    "Project caller-supplied role/content messages under the host budget.",
    [](Session& s, session::MessageList messages, uint64_t max_bytes) {
      return s.project(std::move(messages), max_bytes);
    });

constexpr auto kRetainToolOutput =
    declare<Text, Bytes>(kSelf, "retain_tool_output", kExclusive, {"name", "bytes"}, nullptr,
                         [](Session& s, std::string_view name, std::string_view bytes) {
                           return s.retain_tool_output(name, bytes);
                         });

constexpr auto kBeginToolBatch = declare<Id, JsonArray, TranscribedMessages>(
    kSelf, "begin_tool_batch", kExclusive, {"reply", "calls_json", "messages_json"},
    "Commit the assistant envelope and queued occurrences before execution.",
    [](Session& s, const ContentId& reply, const std::vector<json::Value>& calls,
       session::MessageList messages) {
      return s.begin_tool_batch(reply, calls, std::move(messages));
    });

constexpr auto kStartToolCall = declare<Id>(
    kSelf, "start_tool_call", kExclusive, {"invocation"},
    "Verify writer authority and record execution intent before host effects.",
    [](Session& s, const ContentId& invocation) { return s.start_tool_call(invocation); });

// The kind and the sources are read before the invocation is parsed, so that a return the kind
// cannot carry is refused as such whatever the invocation text says.
constexpr auto kRecordToolReturn = declare<Text, Bytes, ReturnKind, RetainedSources>(
    kSelf, "record_tool_return", kExclusive,
    {"invocation", "bytes", "kind", "retained_sources_json"},
    "Commit observed bytes immediately. Only an explicitly typed tool error\n"
    "uses `failed`; string contents never determine the recorded outcome.",
    [](Session& s, std::string_view invocation, std::string_view bytes,
       journal::ToolReturnKind kind,
       std::vector<ContentId> sources) -> Result<ContentId, ToolReturnFailure> {
      if (kind == journal::ToolReturnKind::Retrieval || kind == journal::ToolReturnKind::Host) {
        if (!sources.empty())
          return err(ValueRefusal{"retained sources apply only to observed or failed returns"});
        if (auto bad = check_utf8(bytes)) return err(*bad);
      }
      auto id = codec::parse_structured_cid(invocation);
      if (!id.ok()) return err(std::move(id).error());
      auto event = s.record_tool_return(
          id.value(), session::ToolReturn{kind, std::string(bytes), std::move(sources)});
      if (!event.ok()) return err(std::move(event).error());
      return event.value();
    },
    {0, 1, 3, 2});

constexpr auto kRecordToolDelivery = declare<Id, StoredJson>(
    kSelf, "record_tool_delivery", kExclusive, {"invocation", "message_json"},
    "Record the provider envelope after committing the observed return.",
    [](Session& s, const ContentId& invocation, const json::Value& message) {
      return s.record_tool_delivery(invocation, message);
    });

constexpr auto kRecordToolSources = declare<Id, IdArray>(
    kSelf, "record_tool_sources", kExclusive, {"invocation", "sources_json"},
    "Attach retained external sources after the raw return is committed.",
    [](Session& s, const ContentId& invocation, const std::vector<ContentId>& sources) {
      return s.record_tool_sources(invocation, sources);
    });

constexpr auto kResolveToolCall = declare<Id, StoredJson>(
    kSelf, "resolve_tool_call", kExclusive, {"invocation", "message_json"},
    "Close a queued call using an explicitly host-authored substitute.",
    [](Session& s, const ContentId& invocation, const json::Value& message) {
      return s.resolve_tool_call(invocation, message);
    });

constexpr auto kInterruptToolBatch =
    declare<Text>(kSelf, "interrupt_tool_batch", kExclusive, {"reason"},
                  "Close remaining protocol slots without replaying external work.",
                  [](Session& s, std::string_view reason) -> Result<std::string, HarnessError> {
                    ZIRM_ASSIGN_OR_RETURN(auto messages, s.interrupt_tool_batch(reason));
                    return json::values_to_text(messages);
                  });

constexpr auto kToolCall =
    declare<Id>(kSelf, "tool_call", kShared, {"invocation"}, nullptr,
                [](Session& s, const ContentId& invocation) { return s.tool_call(invocation); });

constexpr auto kRecordOutcome = declare<Id, Text, Text>(
    kSelf, "record_outcome", kExclusive, {"reply", "outcome", "delivered"}, nullptr,
    [](Session& s, const ContentId& reply, std::string_view outcome, std::string_view delivered) {
      return s.record_outcome(reply, outcome, delivered);
    });

constexpr auto kRecordHostMessage =
    declare<Text, Id>(kSelf, "record_host_message", kExclusive, {"text", "parent"}, nullptr,
                      [](Session& s, std::string_view text, const ContentId& parent) {
                        return s.record_host_message(text, parent);
                      });

constexpr auto kRecordHostEnvelope = declare<StoredJson, Id>(
    kSelf, "record_host_envelope", kExclusive, {"message_json", "parent"}, nullptr,
    [](Session& s, const json::Value& message, const ContentId& parent) {
      return s.record_host_envelope(message, parent);
    });

constexpr auto kRecordModelMessage =
    declare<Id, Text>(kSelf, "record_model_message", kExclusive, {"reply", "text"}, nullptr,
                      [](Session& s, const ContentId& reply, std::string_view text) {
                        return s.record_model_message(reply, text);
                      });

constexpr auto kLastMessage = declare<>(
    kSelf, "last_message", kShared, {}, nullptr, [](Session& s) -> std::optional<ContentId> {
      const std::vector<ContentId>& messages = s.turn_messages();
      if (messages.empty()) return std::nullopt;
      return messages.back();
    });

constexpr auto kCatalog =
    declare<Messages, U64>(kSelf, "catalog", kExclusive, {"messages_json", "max_bytes"}, nullptr,
                           [](Session& s, session::MessageList messages, uint64_t max_bytes) {
                             return s.catalog(std::move(messages), max_bytes);
                           });

constexpr auto kProjectSelection = declare<RecordedMessages, TextSequence, U64>(
    kSelf, "project_selection", kExclusive, {"messages_json", "selected_cids", "max_bytes"},
    nullptr,
    [](Session& s, session::MessageList messages, const std::vector<std::string>& selected,
       uint64_t max_bytes) {
      return s.project_selection(std::move(messages), selected, max_bytes);
    });

constexpr auto kRecordNavigationRequest = declare<JsonText, Text>(
    kSelf, "record_navigation_request", kExclusive, {"catalog_json", "prompt"}, nullptr,
    [](Session& s, const json::Value& catalog, std::string_view prompt) {
      return s.record_navigation_request(catalog, prompt);
    });

// The reply and failure methods of both exchanges are one operation each under two names: the
// session tells a navigation request from an adjudication request by what it recorded.
constexpr auto side_reply = [](Session& s, const ContentId& request, std::string_view reply) {
  return s.record_side_reply(request, reply);
};
constexpr auto side_failure = [](Session& s, const ContentId& request, std::string_view error) {
  return s.record_side_failure(request, error);
};
constexpr auto kRecordNavigationReply = declare<Id, Text>(
    kSelf, "record_navigation_reply", kExclusive, {"request", "reply"}, nullptr, side_reply);
constexpr auto kRecordNavigationFailure = declare<Id, Text>(
    kSelf, "record_navigation_failure", kExclusive, {"request", "error"}, nullptr, side_failure);

constexpr auto kRecordAdjudicationRequest =
    declare<Id, Text>(kSelf, "record_adjudication_request", kExclusive, {"reply", "prompt"},
                      nullptr, [](Session& s, const ContentId& reply, std::string_view prompt) {
                        return s.record_adjudication_request(reply, prompt);
                      });
constexpr auto kRecordAdjudicationReply = declare<Id, Text>(
    kSelf, "record_adjudication_reply", kExclusive, {"request", "reply"}, nullptr, side_reply);
constexpr auto kRecordAdjudicationFailure = declare<Id, Text>(
    kSelf, "record_adjudication_failure", kExclusive, {"request", "error"}, nullptr, side_failure);

constexpr auto kReplay =
    declare<Id>(kSelf, "replay", kShared, {"request"},
                "Replay the verified bytes of a previously recorded request.",
                [](Session& s, const ContentId& request) -> Result<BytesResult, HarnessError> {
                  ZIRM_ASSIGN_OR_RETURN(std::string bytes, s.replay(request));
                  return BytesResult{std::move(bytes)};
                });

constexpr auto kPendingReplies =
    declare<>(kSelf, "pending_replies", kShared, {},
              "Observations which still need a verdict; a pending reply is not success.",
              [](Session& s) { return s.pending_replies(); });

}  // namespace

BoxedClass& declared_class(Kind<Session>) {
  // In the order of the class's documented method table.
  return boxed<Session>(
      {.name = "Session",
       .module = "harness",
       .constructor = constructed_by<kNew>(),
       .methods = method_table<
           kRestore, kRestoreWithConfig, kRunId, kCheckpointPath, kConfig, kHead, kEnsureWriter,
           kStartTurn, kAccountElapsed, kRecordRequest, kRecordRenderedRequest, kRecordReply,
           kRecordVerdict, kRecordFailure, kRecordIntervention, kReRead, kProject, kRecordMessages,
           kRestoredMessages, kRetainToolOutput, kBeginToolBatch, kStartToolCall, kRecordToolReturn,
           kRecordToolDelivery, kRecordToolSources, kResolveToolCall, kInterruptToolBatch,
           kToolCall, kRecordOutcome, kRecordHostMessage, kRecordHostEnvelope, kRecordModelMessage,
           kLastMessage, kCatalog, kProjectSelection, kRecordNavigationRequest,
           kRecordNavigationReply, kRecordNavigationFailure, kRecordAdjudicationRequest,
           kRecordAdjudicationReply, kRecordAdjudicationFailure, kReplay, kPendingReplies>()});
}

int build_harness_module(PyObject* parent) {
  return build_module(parent, "harness", [](PyObject* harness) {
    return add_class(harness, ClassOf<Session>::klass());
  });
}

}  // namespace zirm::py
