// The `inference` submodule: the chat values (Message, ChatRequest, ChatReply, ModelInfo), the two
// local backends with their awaitable calls, the backend registry and duration_millis.
//
// Messages, replies and model rows never change once made; a ChatRequest changes only through its
// chaining methods, each of which takes it exclusively.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/backend_registry.h"
#include "inference/chat.h"
#include "inference/runtime.h"
#include "python/internal/awaitable.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"
#include "python/internal/tier_arg.h"

namespace zirm::py {

using inference::ModelInfo;

namespace {

// The submodule's qualified name: the classes below report it as `__module__`, and
// `duration_millis` uses it to pick how its argument errors are worded.
constexpr char kModule[] = "zirm_agent._zirm_agent.inference";
constexpr auto kNone = Access::None;

using inference::ChatReply;
using inference::ChatRequest;
using inference::Message;

// The views come from the caller's Python objects and live only for the call, so both texts are
// copied into the Message, which outlives the call.
Message message_of(std::string_view role, std::string_view content) {
  return Message{std::string(role), std::string(content)};
}

// --- Message ------------------------------------------------------------------------------------

constexpr auto kMessageNew =
    declare<Text, Text>(Constructor<Message>{}, "__new__", kNone, {"role", "content"},
                        "One chat message (role + content).", &message_of);

// The class methods that fix the role, and the request's methods that append a message with it.
template <const char* kRole>
Message with_role(std::string_view content) {
  // `kRole` serves as both the Python method name and the stored role, so `Message.user("hi")`
  // gives `Message(role='user', content='hi')`.
  return message_of(kRole, content);
}
// The role must be a character array with linkage to be a template argument, which is why the
// roles are named arrays and not literals.
template <const char* kRole>
Chained append_with_role(ChatRequest& request, std::string_view content) {
  request.messages.push_back(message_of(kRole, content));
  // Returning Chained makes the generated entry hand back a new reference to the receiver, so
  // `req.system("a").user("b")` appends both messages to the same request.
  return {};
}
// Each role text is also the name of a Message class method and of a ChatRequest method, so
// renaming one renames the other.
constexpr char kSystem[] = "system";
constexpr char kUser[] = "user";
constexpr char kAssistant[] = "assistant";

// The class methods take no borrow: they make a new Message from the text alone and never see the
// class object.
constexpr auto kMessageSystem = declare<Text>(ClassMethod<Message>{}, kSystem, kNone, {"content"},
                                              nullptr, &with_role<kSystem>);
constexpr auto kMessageUser =
    declare<Text>(ClassMethod<Message>{}, kUser, kNone, {"content"}, nullptr, &with_role<kUser>);
constexpr auto kMessageAssistant = declare<Text>(ClassMethod<Message>{}, kAssistant, kNone,
                                                 {"content"}, nullptr, &with_role<kAssistant>);

constexpr Instance<Message> kMessage;
// Messages never change after construction, so their getters take no borrow.
constexpr auto kRoleAttr = declare<>(kMessage, "role", kNone, {}, nullptr, &Message::role);
constexpr auto kContentAttr = declare<>(kMessage, "content", kNone, {}, nullptr, &Message::content);
constexpr auto kMessageRepr =
    declare<>(kMessage, "__repr__", kNone, {}, nullptr, [](const Message& m) {
      return repr_of("Message", {{"role", m.role, false}, {"content", m.content, true}});
    });

// --- ChatRequest --------------------------------------------------------------------------------

constexpr Instance<ChatRequest> kRequest;
constexpr auto kExclusive = Access::Exclusive;

constexpr auto kRequestNew = declare<>(
    Constructor<ChatRequest>{}, "__new__", kNone, {},
    "A chat completion request: messages + optional `max_tokens`.", [] { return ChatRequest{}; });
// The chaining methods take the request exclusively. While one runs, a second borrow of the same
// object fails to start, so appends never overlap a read of `messages` or `max_tokens`.
constexpr auto kRequestSystem = declare<Text>(
    kRequest, kSystem, kExclusive, {"content"},
    "Append a system message and return `self` for chaining.", &append_with_role<kSystem>);
constexpr auto kRequestUser = declare<Text>(kRequest, kUser, kExclusive, {"content"},
                                            "Append a user message and return `self` for chaining.",
                                            &append_with_role<kUser>);
constexpr auto kRequestAssistant = declare<Text>(
    kRequest, kAssistant, kExclusive, {"content"},
    "Append an assistant message and return `self` for chaining.", &append_with_role<kAssistant>);
// `n` goes through to_u32, so a negative or too large value is refused before the request changes.
// Calling this again overwrites the earlier value.
constexpr auto kWithMaxTokens = declare<U32>(kRequest, "with_max_tokens", kExclusive, {"n"},
                                             "Set `max_tokens` and return `self` for chaining.",
                                             [](ChatRequest& r, uint32_t n) {
                                               r.max_tokens = n;
                                               return Chained{};
                                             });
// A shared borrow lets reads overlap each other but never an exclusive chaining call. The getter
// returns a copy of the vector, shown as a new list of new Message objects, so later appends do
// not change a list already read.
constexpr auto kMessagesAttr =
    declare<>(kRequest, "messages", Access::Shared, {}, nullptr, &ChatRequest::messages);
constexpr auto kMaxTokensAttr =
    declare<>(kRequest, "max_tokens", Access::Shared, {}, nullptr, &ChatRequest::max_tokens);

// --- ChatReply ----------------------------------------------------------------------------------

constexpr Instance<ChatReply> kReply;

constexpr auto kReplyNew =
    declare<Text, Text>(Constructor<ChatReply>{}, "__new__", kNone, {"content", "model_id"},
                        "A chat completion reply (content + model id).",
                        [](std::string_view content, std::string_view model_id) {
                          // The third member is value-initialised; only content and model id can
                          // be set from Python.
                          return ChatReply{std::string(content), std::string(model_id), {}};
                        });
constexpr auto kReplyContent =
    declare<>(kReply, "content", kNone, {}, nullptr, &ChatReply::content);
constexpr auto kReplyModelId =
    declare<>(kReply, "model_id", kNone, {}, nullptr, &ChatReply::model_id);
constexpr auto kAuditString =
    declare<Text>(kReply, "audit_string", kNone, {"backend_name"},
                  "\"backend=<name> model_id=<id>\" \u2014 audit-trail line.",
                  [](const ChatReply& r, std::string_view backend) {
                    // For example, `audit_string("local")` on a reply with model id `m1` gives
                    // `backend=local model_id=m1`.
                    return "backend=" + std::string(backend) + " model_id=" + r.model_id;
                  });
constexpr auto kReplyRepr =
    declare<>(kReply, "__repr__", kNone, {}, nullptr, [](const ChatReply& r) {
      return repr_of("ChatReply", {{"model_id", r.model_id, false}, {"content", r.content, true}});
    });

// --- ModelInfo ----------------------------------------------------------------------------------

constexpr Instance<ModelInfo> kModelInfo;
constexpr auto kModelInfoId = declare<>(kModelInfo, "id", kNone, {}, nullptr, &ModelInfo::id);
constexpr auto kModelInfoRepr =
    declare<>(kModelInfo, "__repr__", kNone, {}, nullptr, [](const ModelInfo& m) {
      return repr_of("ModelInfo", {{"id", m.id, false}});
    });

// --- Backends -----------------------------------------------------------------------------------

using inference::BackendKind;
using inference::BackendRecord;
using inference::InferenceError;
using inference::Runtime;
using RecordRef = std::shared_ptr<const BackendRecord>;

}  // namespace

// The two backend classes: each holds one shared, immutable record, which every registry entry
// and running call naming the backend holds too.
struct OllamaBackend {
  // Copying a backend copies only the shared pointer. A call in flight keeps the record alive
  // after the Python object is dropped.
  RecordRef record;
};
struct VllmBackend {
  RecordRef record;
};

namespace {

// Builds the record from the converted arguments, copying the optional key view into an owned
// string. A failure is raised through the error's translator and gives nullptr. On success the
// record is boxed into a new Python object of the class for `B`.
template <class B>
PyObject* new_backend(BackendKind kind, std::string_view endpoint, std::string_view model,
                      std::optional<std::string_view> api_key) {
  auto record =
      inference::make_backend(real_os(), kind, std::string(endpoint), std::string(model),
                              api_key ? std::optional<std::string>(*api_key) : std::nullopt);
  if (!record.ok()) return raise(record.error());
  return to_python(B{std::move(record).value()});
}

// An awaitable call's failure, named `kCall` where its row leads the text with the call's name.
template <const char* kCall>
PyObject* fail_with(const InferenceError& e) {
  return raise(e, kCall);
}

// Each prefix ends in ": " because it goes in front of the error text. The empty prefix leaves
// registry errors unprefixed, e.g. "local inference runtime has shut down".
constexpr char kComplete[] = "complete: ";
constexpr char kListModels[] = "list_models: ";
constexpr char kDiscover[] = "discover: ";
constexpr char kDiscoverStrict[] = "discover_strict: ";
constexpr char kNoPrefix[] = "";

// `request` is a copy made by the `Of` argument kind, so chaining on the Python request after the
// call starts does not reach the running call.
template <class B>
PyObject* start_complete(const B& backend, ChatRequest request) {
  // Capturing by reference is sound only because awaitable runs `start` before it returns, while
  // `backend` and `request` are still live. The record's shared pointer goes to the runtime, which
  // holds it from then on.
  return awaitable(kComplete, [&](Handoff handoff, Runtime& runtime) {
    return runtime.start_chat(
        backend.record, std::move(request),
        settle_with<ChatReply>(
            std::move(handoff), [](ChatReply r) { return to_python(std::move(r)); },
            &fail_with<kComplete>));
  });
}

// Every successful discovery is boxed as an OllamaBackend, whichever candidate answered.
template <const char* kPrefix>
PyObject* start_discover(std::string_view model, bool strict) {
  return awaitable(kPrefix, [&](Handoff handoff, Runtime& runtime) {
    // The discovery plan is built on the calling thread before the operation starts. `strict` is
    // the only difference between `discover` and `discover_strict`.
    return runtime.start_discover(
        inference::discovery_plan(real_os(), std::string(model), strict),
        settle_with<RecordRef>(
            std::move(handoff), [](RecordRef r) { return to_python(OllamaBackend{std::move(r)}); },
            &fail_with<kPrefix>));
  });
}

// The members both kinds share, declared once for each class; `kHelp` gives the docstrings that
// only one kind carries.
template <class B>
struct Help {
  static constexpr const char* endpoint = nullptr;
  static constexpr const char* complete = nullptr;
};
template <>
struct Help<OllamaBackend> {
  static constexpr const char* endpoint = "Endpoint URL the backend is bound to.";
  static constexpr const char* complete =
      "Issue one chat completion. Returns an awaitable yielding a\n`ChatReply`. Retries "
      "5xx/connection errors "
      "transparently.";
};

// These members go into method tables, not getter tables, and take no parameters. Python therefore
// calls them as methods, e.g. `b.name()`, not reads them as attributes.
template <class B>
constexpr auto kName = declare<>(Instance<B>{}, "name", kNone, {}, nullptr, [](const B& b) {
  return inference::kind_info(b.record->kind).name;
});
template <class B>
constexpr auto kEndpoint = declare<>(Instance<B>{}, "endpoint", kNone, {}, Help<B>::endpoint,
                                     [](const B& b) { return b.record->endpoint; });
template <class B>
constexpr auto kModelIdOf = declare<>(Instance<B>{}, "model_id", kNone, {}, nullptr,
                                      [](const B& b) { return b.record->model; });
// Any tier that TierArg converts gives True. An argument it refuses raises before the lambda runs.
template <class B>
constexpr auto kSupportsTier = declare<TierArg>(Instance<B>{}, "supports_tier", kNone, {"tier"},
                                                nullptr,
                                                [](const B&, config::Tier) { return true; });
// The trailing underscore keeps this template apart from the `kComplete` prefix array above.
template <class B>
constexpr auto kComplete_ = declare<Of<ChatRequest>>(Instance<B>{}, "complete", kNone, {"request"},
                                                     Help<B>::complete, &start_complete<B>);

// --- LocalVllmBackend ---------------------------------------------------------------------------

constexpr auto kVllmNew = declare<Endpoint, Text, OptText>(
    Constructor<VllmBackend>{}, "__new__", kNone, {"endpoint", "model", "api_key"},
    "vLLM (OpenAI-compatible) HTTP backend.",
    [](std::string_view endpoint, std::string_view model, std::optional<std::string_view> api_key) {
      return new_backend<VllmBackend>(BackendKind::Vllm, endpoint, model, api_key);
    });

// The lambda's `[&]` capture of `b` is used only during awaitable's synchronous `start`. The
// runtime receives the record itself.
constexpr auto kListModelsCall = declare<>(
    Instance<VllmBackend>{}, "list_models", kNone, {},
    "`GET /v1/models`. Returns an awaitable yielding `list[ModelInfo]`.", [](const VllmBackend& b) {
      return awaitable(kListModels, [&](Handoff handoff, Runtime& runtime) {
        return runtime.start_list_models(
            b.record, settle_with<std::vector<ModelInfo>>(
                          std::move(handoff),
                          [](std::vector<ModelInfo> rows) { return to_python(std::move(rows)); },
                          &fail_with<kListModels>));
      });
    });

// --- LocalOllamaBackend -------------------------------------------------------------------------

constexpr auto kOllamaNew = declare<Endpoint, Text>(
    Constructor<OllamaBackend>{}, "__new__", kNone, {"endpoint", "model"},
    "Ollama-compatible HTTP backend.", [](std::string_view endpoint, std::string_view model) {
      // The Ollama constructor takes no API key, so the record is always made without one.
      return new_backend<OllamaBackend>(BackendKind::Ollama, endpoint, model, std::nullopt);
    });
constexpr auto kDiscoverCall =
    declare<Text>(ClassMethod<OllamaBackend>{}, "discover", kNone, {"model"},
                  "Probe endpoints (env first, then defaults) and return a\nbackend bound to the "
                  "first reachable one. Awaitable.",
                  [](std::string_view model) { return start_discover<kDiscover>(model, false); });
constexpr auto kDiscoverStrictCall = declare<Text>(
    ClassMethod<OllamaBackend>{}, "discover_strict", kNone, {"model"},
    "Strict probe: every candidate (including any env override)\nmust respond to `/api/tags` for "
    "selection. Awaitable.",
    [](std::string_view model) { return start_discover<kDiscoverStrict>(model, true); });
// Returns what the inference library gives, converted by to_python, and does not touch the
// environment.
constexpr auto kDefaultEndpoints =
    declare<>(ClassMethod<OllamaBackend>{}, "default_endpoints", kNone, {},
              "The built-in fallback endpoint list: an in-cluster proxy, private names\nand the "
              "local host, in probing order. "
              "Pass it as the candidate list to\n`discover_with_candidates`.",
              [] { return inference::default_endpoints(); });

// --- BackendRegistry ----------------------------------------------------------------------------

using inference::BackendRegistry;

// A registry call: `body` runs on the reactor thread, unless the future was cancelled before it
// began, and gives what the settler shows; a runtime that refuses the job (it cannot start) fails
// the call with its refusal. The call holds the registry's list, which may outlive the Python
// object.
template <class Body>
PyObject* registry_call(const BackendRegistry& registry, Body body) {
  // The job has no id to withdraw, so it returns 0. Cancellation is caught by the job's own check
  // before `body` runs.
  return awaitable(kNoPrefix, [&](Handoff handoff, Runtime& runtime) {
    // `handoff` and a copy of the registry are captured by value because the job runs on the
    // reactor thread after this call has returned.
    auto queued = runtime.post([handoff, shared = BackendRegistry(registry), body]() mutable {
      // A future cancelled before the job begins skips `body` and posts nothing, as awaitable
      // requires for cancelled calls.
      if (handoff.cancelled()) return;
      Converter show;
      try {
        // `outcome` is computed on the reactor thread but converted only when the settler runs
        // `show` with the interpreter lock held. It is a plain C++ value, as a Converter must own.
        show = [outcome = body(shared)]() { return to_python(outcome); };
      } catch (const std::exception& e) {
        // An exception from `body` does not escape onto the reactor thread. It becomes an
        // InferenceError raised on the loop, carrying the exception's text.
        show = [fault = InferenceError::task_fault(e.what())] { return raise(fault); };
      }
      handoff(std::move(show));
    });
    if (!queued.ok()) {
      // When the runtime refuses the post, the job never runs, so the refusal is handed over here
      // and the future fails with it.
      handoff([refusal = std::move(queued).error()] { return raise(refusal); });
    }
    return uint64_t{0};
  });
}

template <class B>
PyObject* register_backend(const BackendRegistry& registry, const B* backend) {
  // Only the shared record is captured: the `backend` pointer is borrowed from the caller's object
  // just for this call.
  return registry_call(registry, [record = backend->record](BackendRegistry& r) {
    r.add(record);
    // Unit is shown as None, so an awaited registration yields None.
    return Unit{};
  });
}

constexpr Instance<BackendRegistry> kRegistry;
// The registry methods take no borrow. Reads and additions happen inside jobs on the reactor
// thread, each on its own copy of the registry sharing the same list.
constexpr auto kRegistryNew =
    declare<>(Constructor<BackendRegistry>{}, "__new__", kNone, {},
              "Registry of inference backends; pick by tier.", [] { return BackendRegistry(); });
constexpr auto kRegisterVllm =
    declare<Ref<VllmBackend>>(kRegistry, "register_vllm", kNone, {"backend"},
                              "Register a `LocalVllmBackend`.", &register_backend<VllmBackend>);
constexpr auto kRegisterOllama = declare<Ref<OllamaBackend>>(
    kRegistry, "register_ollama", kNone, {"backend"}, "Register a `LocalOllamaBackend`.",
    &register_backend<OllamaBackend>);
constexpr auto kNames =
    declare<>(kRegistry, "names", kNone, {}, "Backend names in registration order. Awaitable.",
              [](const BackendRegistry& r) {
                return registry_call(r, [](const BackendRegistry& s) { return s.names(); });
              });
constexpr auto kLen = declare<>(
    kRegistry, "len", kNone, {}, "Backend count. Awaitable.", [](const BackendRegistry& r) {
      return registry_call(r, [](const BackendRegistry& s) { return s.size(); });
    });

// --- Functions ----------------------------------------------------------------------------------

constexpr Function kFunction{kModule};

// Returns the count unchanged as an int. U64 refuses negative and too large values with
// OverflowError.
constexpr auto kDurationMillis =
    declare<U64>(kFunction, "duration_millis", kNone, {"ms"},
                 "`Duration` builder exported for tests that want to tweak timeouts.",
                 [](uint64_t ms) { return ms; });

}  // namespace

BoxedClass& declared_class(Kind<Message>) {
  // The qualified name shows in the interpreter's messages, while the class is added to the
  // submodule as `Message`.
  return boxed<Message>({.name = "zirm_agent._zirm_agent.inference.Message",
                         .module = kModule,
                         .constructor = constructed_by<kMessageNew>(),
                         .methods = method_table<kMessageSystem, kMessageUser, kMessageAssistant>(),
                         .getters = getset_table<kRoleAttr, kContentAttr>(),
                         .repr = &instance_slot<kMessageRepr>});
}

BoxedClass& declared_class(Kind<ChatRequest>) {
  return boxed<ChatRequest>(
      {.name = "zirm_agent._zirm_agent.inference.ChatRequest",
       .module = kModule,
       .constructor = constructed_by<kRequestNew>(),
       .methods = method_table<kRequestSystem, kRequestUser, kRequestAssistant, kWithMaxTokens>(),
       .getters = getset_table<kMessagesAttr, kMaxTokensAttr>()});
}

BoxedClass& declared_class(Kind<ChatReply>) {
  return boxed<ChatReply>({.name = "zirm_agent._zirm_agent.inference.ChatReply",
                           .module = kModule,
                           .constructor = constructed_by<kReplyNew>(),
                           .methods = method_table<kAuditString>(),
                           .getters = getset_table<kReplyContent, kReplyModelId>(),
                           .repr = &instance_slot<kReplyRepr>});
}

BoxedClass& declared_class(Kind<ModelInfo>) {
  // ModelInfo has no constructor, so Python cannot create it: rows come only from `list_models`.
  // Its docstring is therefore given directly, not made from a signature.
  return boxed<ModelInfo>({.name = "zirm_agent._zirm_agent.inference.ModelInfo",
                           .module = kModule,
                           .doc = "One row from `LocalVllmBackend.list_models`.",
                           .getters = getset_table<kModelInfoId>(),
                           .repr = &instance_slot<kModelInfoRepr>});
}

BoxedClass& declared_class(Kind<OllamaBackend>) {
  // The discovery and default-endpoint class methods sit only on the Ollama class, and
  // `list_models` only on the vLLM class.
  return boxed<OllamaBackend>(
      {.name = "zirm_agent._zirm_agent.inference.LocalOllamaBackend",
       .module = kModule,
       .constructor = constructed_by<kOllamaNew>(),
       .methods =
           method_table<kName<OllamaBackend>, kEndpoint<OllamaBackend>, kModelIdOf<OllamaBackend>,
                        kSupportsTier<OllamaBackend>, kComplete_<OllamaBackend>, kDiscoverCall,
                        kDiscoverStrictCall, kDefaultEndpoints>()});
}

BoxedClass& declared_class(Kind<VllmBackend>) {
  return boxed<VllmBackend>(
      {.name = "zirm_agent._zirm_agent.inference.LocalVllmBackend",
       .module = kModule,
       .constructor = constructed_by<kVllmNew>(),
       .methods =
           method_table<kName<VllmBackend>, kEndpoint<VllmBackend>, kModelIdOf<VllmBackend>,
                        kSupportsTier<VllmBackend>, kComplete_<VllmBackend>, kListModelsCall>()});
}

BoxedClass& declared_class(Kind<BackendRegistry>) {
  return boxed<BackendRegistry>(
      {.name = "zirm_agent._zirm_agent.inference.BackendRegistry",
       .module = kModule,
       .constructor = constructed_by<kRegistryNew>(),
       .methods = method_table<kRegisterVllm, kRegisterOllama, kNames, kLen>()});
}

int build_inference_module(PyObject* parent) {
  return build_module(parent, "inference", [](PyObject* module) {
    // Classes are added in this order and adding stops at the first failure, leaving its error set
    // for the -1.
    if (add_classes<Message, ChatRequest, ChatReply, ModelInfo, OllamaBackend, VllmBackend,
                    BackendRegistry>(module) < 0)
      return -1;
    if (add_functions(module, method_table<kDurationMillis>()) < 0) return -1;
    // Registered last, so the error class is added only once every class and function has been.
    return add_module_error(module, ModuleError::Zirm, "ZirmError");
  });
}

}  // namespace zirm::py
