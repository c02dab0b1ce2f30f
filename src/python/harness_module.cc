// The `harness` submodule: the `Session` class, the Python face of one recorded agent run.
//
// Every method runs the same steps: collect the arguments, check the receiver, take the object's
// borrow, convert the arguments in parameter order, parse identifier and JSON texts, run the
// session operation, convert the result. The borrow is taken before any argument is converted, so
// a callback run during conversion (an __index__, a finaliser) that re-enters the same session is
// refused instead of seeing it half-changed.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "common/text.h"
#include "common/utf8.h"
#include "frame/event.h"
#include "journal/session_config.h"
#include "json/json.h"
#include "json/reader.h"
#include "python/kit.h"
#include "python/submodules.h"
#include "session/session.h"
#include "store/harness_error.h"
#include "store/session_store.h"

namespace zirm::py {
namespace {

using codec::ContentId;
using session::Session;
using store::HarnessError;
using store::HResult;
using store::HStatus;

struct PySession {
  PyObject_HEAD
  Session* session;              // owned for the object's whole life; never shared
  std::atomic<intptr_t> borrow;  // constructed in place when the object is made
};

PyTypeObject* session_type();

// --- Results and errors ---------------------------------------------------------------------------

PyObject* raise_harness(const HarnessError& e) { return raise_value_error(e.display()); }

PyObject* none_result(const HStatus& r) {
  if (!r.ok()) return raise_harness(r.error());
  Py_RETURN_NONE;
}

PyObject* id_result(const HResult<ContentId>& r) {
  if (!r.ok()) return raise_harness(r.error());
  return new_text(codec::cid_text(r.value()));
}

PyObject* id_list(const std::vector<ContentId>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* text = new_text(codec::cid_text(ids[i]));
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// --- Structured texts (each sets ValueError and returns false on refusal) -------------------------

bool parse_id(std::string_view text, ContentId* out) {
  auto id = codec::parse_structured_cid(text);
  if (!id.ok()) {
    raise_value_error(id.error().display());
    return false;
  }
  *out = id.value();
  return true;
}

bool parse_json_text(std::string_view text, json::Value* out) {
  auto v = json::parse_text(text);
  if (!v.ok()) {
    raise_value_error(v.error().display());
    return false;
  }
  *out = std::move(v).value();
  return true;
}

// A JSON text's refusal. A text holding a string over the session's record limit is refused as
// the store refuses such material: the operation would keep that string whole in one record.
PyObject* raise_json(const Session& s, const json::Error& e) {
  if (e.over_cap) return raise_harness(store::record_limit_exceeded(s.record_limit()));
  return raise_value_error(e.display());
}

// A JSON text whose every string the operation keeps whole in one stored record (a message's
// compact text, a request's template): a string longer than the record limit proves the text
// cannot be stored, so it is refused as it is read, without holding the string.
bool parse_stored_json(const Session& s, std::string_view text, json::Value* out) {
  auto v = json::parse_text(text, s.record_limit());
  if (!v.ok()) {
    raise_json(s, v.error());
    return false;
  }
  *out = std::move(v).value();
  return true;
}

// A provider message list read from its JSON text; nullopt with ValueError raised when the text is
// not a JSON array, or holds a string no message could be stored with.
std::optional<session::MessageList> read_message_list(const Session& s, std::string_view text) {
  auto messages = session::MessageList::read(text, s.record_limit());
  if (!messages.ok()) {
    raise_json(s, messages.error());
    return std::nullopt;
  }
  return std::move(messages).value();
}

// --- The object and its calls ---------------------------------------------------------------------

// Moves a new session into a new Python object. When the allocation fails the session is dropped
// (releasing its writer lock) before the allocation's error reaches the caller.
PyObject* wrap_session(PyTypeObject* type, Session session) {
  auto owned = std::make_unique<Session>(std::move(session));
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* s = reinterpret_cast<PySession*>(obj);
  new (&s->borrow) std::atomic<intptr_t>(0);
  s->session = owned.release();
  return obj;
}

void session_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* s = reinterpret_cast<PySession*>(self);
  delete s->session;  // releases the writer lock, writes nothing
  s->borrow.~atomic();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr auto kShared = Borrow::Mode::Shared;
constexpr auto kExclusive = Borrow::Mode::Exclusive;
constexpr int kMaxParams = 4;

// Collects the arguments (when the method has parameters), checks the receiver and takes the
// borrow, then runs `body` with the session and the collected arguments. The borrow is given back
// on every way out, a caught fault included.
template <class Body>
PyObject* session_call(const Signature* sig, Borrow::Mode mode, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    PyObject* a[kMaxParams] = {};
    if (sig != nullptr && !collect(*sig, args, nargs, kwnames, a)) return nullptr;
    PyTypeObject* type = session_type();
    if (type == nullptr) return raise_internal_fault("the Session class could not be created");
    if (!check_receiver(self, type, "Session")) return nullptr;
    auto* obj = reinterpret_cast<PySession*>(self);
    Borrow borrow(obj->borrow, mode);
    if (!borrow.ok()) return nullptr;
    return body(*obj->session, a);
  });
}

template <class Body>
PyObject* noarg_call(Borrow::Mode mode, PyObject* self, Body&& body) {
  return session_call(nullptr, mode, self, nullptr, 0, nullptr,
                      [&](Session& s, PyObject**) -> PyObject* { return body(s); });
}

#define ZIRM_SIG(var, method, ...)                                               \
  const char* const var##Params[] = {__VA_ARGS__};                               \
  constexpr int var##Count = sizeof(var##Params) / sizeof(var##Params[0]);       \
  static_assert(var##Count <= kMaxParams);                                       \
  const Signature var{"Session", method, var##Params, var##Count, var##Count}

// --- Constructor ----------------------------------------------------------------------------------

const char* const kNewParams[] = {"config_json", "directory"};
const Signature kNewSig{"Session", "__new__", kNewParams, 2, 0};

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!collect_tuple(kNewSig, args, kwargs, a)) return nullptr;
    std::string_view config_text = "{}";
    if (a[0] != nullptr && !to_text(a[0], "config_json", &config_text)) return nullptr;
    std::optional<std::string_view> directory;
    if (a[1] != nullptr && a[1] != Py_None) {
      std::string_view d;
      if (!to_text(a[1], "directory", &d)) return nullptr;
      directory = d;
    }
    auto settings = journal::session_config_from_json(config_text);
    if (!settings.ok()) return raise_value_error(settings.error().display());
    HResult<Session> created = [&]() -> HResult<Session> {
      if (!directory) return Session::create_in_memory(std::move(settings).value());
      ZIRM_ASSIGN_OR_RETURN(store::SessionStore store,
                            store::SessionStore::open_directory(*directory, settings->max_record_bytes));
      return Session::create_run(std::move(store), std::move(settings).value());
    }();
    if (!created.ok()) return raise_harness(created.error());
    return wrap_session(type, std::move(created).value());
  });
}

// --- Accessors ------------------------------------------------------------------------------------

PyObject* m_run_id(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) { return new_text(codec::cid_text(s.run_id())); });
}

PyObject* m_checkpoint_path(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) -> PyObject* {
    std::optional<std::string> path = s.checkpoint_path();
    if (!path) Py_RETURN_NONE;
    // A directory name need not be UTF-8; the host gets a readable path rather than an error.
    return PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace");
  });
}

PyObject* m_config(PyObject* self, PyObject*) {
  return noarg_call(kShared, self,
                    [](Session& s) { return new_text(journal::session_config_to_json(s.settings())); });
}

PyObject* m_head(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) { return new_text(codec::cid_text(s.head())); });
}

// A failed check means another writer may already have moved the run on; appending after it could
// fork the journal, so the session refuses every later append.
PyObject* m_ensure_writer(PyObject* self, PyObject*) {
  return noarg_call(kExclusive, self, [](Session& s) -> PyObject* {
    if (s.aborted()) {
      return raise_harness(
          HarnessError::storage("session aborted after a failed journal append; restore a verified checkpoint"));
    }
    HStatus checked = s.ensure_writer();
    if (!checked.ok()) s.mark_aborted();
    return none_result(checked);
  });
}

// --- Turns, host messages and interventions --------------------------------------------------------

PyObject* m_start_turn(PyObject* self, PyObject*) {
  return noarg_call(kExclusive, self, [](Session& s) -> PyObject* {
    s.start_turn();
    Py_RETURN_NONE;
  });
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

ZIRM_SIG(kElapsedSig, "account_navigation_elapsed", "milliseconds");

PyObject* m_account_navigation_elapsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return session_call(&kElapsedSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    uint64_t ms;
    if (!to_u64(a[0], "milliseconds", &ms)) return nullptr;
    add_elapsed(s.elapsed_navigation(), ms);
    Py_RETURN_NONE;
  });
}

// record_intervention and record_host_message: a text and its causal parent, giving the
// identifier of the event recorded.
template <const Signature& kSig, HResult<ContentId> (Session::*kRecord)(std::string_view, const ContentId&)>
PyObject* text_with_parent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view text, parent_text;
    ContentId parent;
    if (!to_text(a[0], "text", &text) || !to_text(a[1], "parent", &parent_text) || !parse_id(parent_text, &parent)) {
      return nullptr;
    }
    return id_result((s.*kRecord)(text, parent));
  });
}

ZIRM_SIG(kInterventionSig, "record_intervention", "text", "parent");
ZIRM_SIG(kHostMessageSig, "record_host_message", "text", "parent");

ZIRM_SIG(kHostEnvelopeSig, "record_host_envelope", "message_json", "parent");

PyObject* m_record_host_envelope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kHostEnvelopeSig, kExclusive, self, args, nargs, kwnames,
                      [](Session& s, PyObject** a) -> PyObject* {
                        std::string_view message_text, parent_text;
                        json::Value message;
                        ContentId parent;
                        if (!to_text(a[0], "message_json", &message_text) || !to_text(a[1], "parent", &parent_text) ||
                            !parse_stored_json(s, message_text, &message) || !parse_id(parent_text, &parent)) {
                          return nullptr;
                        }
                        return id_result(s.record_host_envelope(message, parent));
                      });
}

// --- Replies, their adjudication and the message list ---------------------------------------------

ZIRM_SIG(kReplySig, "record_reply", "request", "bytes");

PyObject* m_record_reply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kReplySig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view request_text, bytes;
    ContentId request;
    if (!to_text(a[0], "request", &request_text) || !to_bytes(a[1], "bytes", &bytes) ||
        !parse_id(request_text, &request)) {
      return nullptr;
    }
    return id_result(s.record_reply(request, bytes));
  });
}

ZIRM_SIG(kVerdictSig, "record_verdict", "reply", "verdict");

PyObject* m_record_verdict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kVerdictSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view reply_text, verdict_text;
    if (!to_text(a[0], "reply", &reply_text) || !to_text(a[1], "verdict", &verdict_text)) return nullptr;
    // The name is read before the identifier: a misspelt verdict is reported as such even when
    // the identifier is wrong too.
    int verdict = json::NameSet{frame::kVerdictNames, 3}.find(verdict_text);
    if (verdict < 0) {
      return raise_value_error("unknown variant `" + std::string(verdict_text) + "`, expected " +
                               expected_names(frame::kVerdictNames, 3));
    }
    ContentId reply;
    if (!parse_id(reply_text, &reply)) return nullptr;
    return none_result(s.record_verdict(reply, static_cast<frame::Verdict>(verdict)));
  });
}

ZIRM_SIG(kFailureSig, "record_failure", "reply", "error");

PyObject* m_record_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kFailureSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view reply_text, error;
    ContentId reply;
    if (!to_text(a[0], "reply", &reply_text) || !to_text(a[1], "error", &error) || !parse_id(reply_text, &reply)) {
      return nullptr;
    }
    return none_result(s.record_failure(reply, error));
  });
}

ZIRM_SIG(kOutcomeSig, "record_outcome", "reply", "outcome", "delivered");

PyObject* m_record_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kOutcomeSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view reply_text, outcome, delivered;
    ContentId reply;
    if (!to_text(a[0], "reply", &reply_text) || !to_text(a[1], "outcome", &outcome) ||
        !to_text(a[2], "delivered", &delivered) || !parse_id(reply_text, &reply)) {
      return nullptr;
    }
    return none_result(s.record_outcome(reply, outcome, delivered));
  });
}

ZIRM_SIG(kModelMessageSig, "record_model_message", "reply", "text");

PyObject* m_record_model_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kModelMessageSig, kExclusive, self, args, nargs, kwnames,
                      [](Session& s, PyObject** a) -> PyObject* {
                        std::string_view reply_text, text;
                        ContentId reply;
                        if (!to_text(a[0], "reply", &reply_text) || !to_text(a[1], "text", &text) ||
                            !parse_id(reply_text, &reply)) {
                          return nullptr;
                        }
                        return id_result(s.record_model_message(reply, text));
                      });
}

ZIRM_SIG(kMessagesSig, "record_messages", "messages_json");

PyObject* m_record_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kMessagesSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view text;
    if (!to_text(a[0], "messages_json", &text)) return nullptr;
    auto messages = read_message_list(s, text);
    if (!messages) return nullptr;
    return none_result(s.record_messages(std::move(*messages)));
  });
}

PyObject* m_restored_messages(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) -> PyObject* {
    auto messages = s.restored_messages();
    if (!messages.ok()) return raise_harness(messages.error());
    return new_text(json::values_to_text(messages.value()));
  });
}

PyObject* m_last_message(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) -> PyObject* {
    const std::vector<ContentId>& messages = s.turn_messages();
    if (messages.empty()) Py_RETURN_NONE;
    return new_text(codec::cid_text(messages.back()));
  });
}

PyObject* m_pending_replies(PyObject* self, PyObject*) {
  return noarg_call(kShared, self, [](Session& s) { return id_list(s.pending_replies()); });
}

// --- Recorded requests ----------------------------------------------------------------------------

// The receipt is one compact JSON object, keys in byte order: this head, the body as a JSON
// string, then the tail naming the request and its projection.
constexpr std::string_view kReceiptHead = "{\"bytes\":";

std::string receipt_tail(const ContentId& id, const ContentId& projection) {
  std::string tail = ",\"id\":\"";
  codec::append_cid_text(id, tail);
  tail += "\",\"projection\":\"";
  codec::append_cid_text(projection, tail);
  tail += "\"}";
  return tail;
}

// The receipt of a recorded request. The request is recorded by now, so bytes that are not text
// fail here after the journal has them; the host still learns why.
PyObject* receipt_result(const HResult<session::RequestReceipt>& r) {
  if (!r.ok()) return raise_harness(r.error());
  const session::RequestReceipt& receipt = r.value();
  const std::string tail = receipt_tail(receipt.id, receipt.projection);
  // The body is megabytes for a long conversation: an ASCII receipt is escaped straight into the
  // string object, with no decoding and no intermediate copy.
  const json::EscapedSize body = json::escaped_size(receipt.bytes());
  if (body.ascii) {
    PyObject* text =
        PyUnicode_New(static_cast<Py_ssize_t>(kReceiptHead.size() + body.bytes + tail.size()), 127);
    if (text == nullptr) return nullptr;
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
    std::memcpy(out, kReceiptHead.data(), kReceiptHead.size());
    json::write_escaped_exact(receipt.bytes(), body.bytes, out + kReceiptHead.size());
    std::memcpy(out + kReceiptHead.size() + body.bytes, tail.data(), tail.size());
    return text;
  }
  if (auto bad = check_utf8(receipt.bytes())) {
    return raise_value_error(HarnessError::from_utf8(bad->valid_up_to, bad->error_len).message);
  }
  std::string out;
  out.reserve(kReceiptHead.size() + body.bytes + tail.size());
  out += kReceiptHead;
  json::write_escaped_str(receipt.bytes(), out);
  out += tail;
  return new_text(out);
}

ZIRM_SIG(kRequestSig, "record_request", "body_json", "format");

PyObject* m_record_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kRequestSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view body_text, format;
    json::Value body;
    // Every string of the body is recorded whole: in a message, or in the template around them.
    if (!to_text(a[0], "body_json", &body_text) || !to_text(a[1], "format", &format) ||
        !parse_stored_json(s, body_text, &body)) {
      return nullptr;
    }
    return receipt_result(s.record_request(body, format));
  });
}

ZIRM_SIG(kRenderedSig, "record_rendered_request", "body_json", "format", "messages_json");

PyObject* m_record_rendered_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kRenderedSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view body_text, format, messages_text;
    json::Value body;
    // The body is read uncapped: its own message member gives way to the rendered messages, so a
    // string there is never recorded.
    if (!to_text(a[0], "body_json", &body_text) || !to_text(a[1], "format", &format) ||
        !to_text(a[2], "messages_json", &messages_text) || !parse_json_text(body_text, &body)) {
      return nullptr;
    }
    auto messages = read_message_list(s, messages_text);
    if (!messages) return nullptr;
    return receipt_result(s.record_rendered_request(body, format, std::move(*messages)));
  });
}

ZIRM_SIG(kReplaySig, "replay", "request");

PyObject* m_replay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kReplaySig, kShared, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view request_text;
    ContentId request;
    if (!to_text(a[0], "request", &request_text) || !parse_id(request_text, &request)) return nullptr;
    auto bytes = s.replay(request);
    if (!bytes.ok()) return raise_harness(bytes.error());
    return new_bytes(bytes.value());
  });
}

// --- Navigation and adjudication exchanges ---------------------------------------------------------

ZIRM_SIG(kNavigationRequestSig, "record_navigation_request", "catalog_json", "prompt");

PyObject* m_record_navigation_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kNavigationRequestSig, kExclusive, self, args, nargs, kwnames,
                      [](Session& s, PyObject** a) -> PyObject* {
                        std::string_view catalog_text, prompt;
                        json::Value catalog;
                        if (!to_text(a[0], "catalog_json", &catalog_text) || !to_text(a[1], "prompt", &prompt) ||
                            !parse_json_text(catalog_text, &catalog)) {
                          return nullptr;
                        }
                        return id_result(s.record_navigation_request(catalog, prompt));
                      });
}

ZIRM_SIG(kAdjudicationRequestSig, "record_adjudication_request", "reply", "prompt");

PyObject* m_record_adjudication_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return session_call(&kAdjudicationRequestSig, kExclusive, self, args, nargs, kwnames,
                      [](Session& s, PyObject** a) -> PyObject* {
                        std::string_view reply_text, prompt;
                        ContentId reply;
                        if (!to_text(a[0], "reply", &reply_text) || !to_text(a[1], "prompt", &prompt) ||
                            !parse_id(reply_text, &reply)) {
                          return nullptr;
                        }
                        return id_result(s.record_adjudication_request(reply, prompt));
                      });
}

// The reply and failure methods of both exchanges are one operation each under two names: the
// session tells a navigation request from an adjudication request by what it recorded.
enum class SideAnswer { Reply, Failure };

template <const Signature& kSig, SideAnswer kAnswer>
PyObject* side_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return session_call(&kSig, kExclusive, self, args, nargs, kwnames, [](Session& s, PyObject** a) -> PyObject* {
    std::string_view request_text, text;
    ContentId request;
    if (!to_text(a[0], "request", &request_text) || !to_text(a[1], kSig.params[1], &text) ||
        !parse_id(request_text, &request)) {
      return nullptr;
    }
    if constexpr (kAnswer == SideAnswer::Reply) return none_result(s.record_side_reply(request, text));
    else return none_result(s.record_side_failure(request, text));
  });
}

ZIRM_SIG(kNavigationReplySig, "record_navigation_reply", "request", "reply");
ZIRM_SIG(kNavigationFailureSig, "record_navigation_failure", "request", "error");
ZIRM_SIG(kAdjudicationReplySig, "record_adjudication_reply", "request", "reply");
ZIRM_SIG(kAdjudicationFailureSig, "record_adjudication_failure", "request", "error");

// --- Restore ---------------------------------------------------------------------------------------

const char* const kRestoreParams[] = {"directory", "head", "authority"};
const Signature kRestoreSig{"Session", "restore", kRestoreParams, 3, 3};
const char* const kRestoreConfigParams[] = {"directory", "head", "config_json"};
const Signature kRestoreConfigSig{"Session", "restore_with_config", kRestoreConfigParams, 3, 3};

// The two static methods: the three texts in parameter order, the head parsed, then `open_and_restore`
// with the directory and the head. A restored session goes into a new object; when that cannot
// be made, the session is dropped (releasing the run's lock) before the error is raised.
template <class OpenAndRestore>
PyObject* restore_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       OpenAndRestore&& open_and_restore) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!collect(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view directory, head_text, third;
    if (!to_text(a[0], sig.params[0], &directory) || !to_text(a[1], sig.params[1], &head_text) ||
        !to_text(a[2], sig.params[2], &third)) {
      return nullptr;
    }
    ContentId head;
    if (!parse_id(head_text, &head)) return nullptr;
    PyTypeObject* type = session_type();
    if (type == nullptr) return raise_internal_fault("the Session class could not be created");
    std::optional<HResult<Session>> restored = open_and_restore(directory, head, third);
    if (!restored) return nullptr;
    if (!restored->ok()) return raise_harness(restored->error());
    return wrap_session(type, std::move(*restored).value());
  });
}

PyObject* m_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return restore_call(kRestoreSig, args, nargs, kwnames,
                      [](std::string_view directory, const ContentId& head,
                         std::string_view authority) -> std::optional<HResult<Session>> {
                        return [&]() -> HResult<Session> {
                          ZIRM_ASSIGN_OR_RETURN(
                              store::SessionStore store,
                              store::SessionStore::open_directory(directory, store::kDefaultRecordLimit));
                          return Session::restore(std::move(store), head, authority);
                        }();
                      });
}

PyObject* m_restore_with_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return restore_call(kRestoreConfigSig, args, nargs, kwnames,
                      [](std::string_view directory, const ContentId& head,
                         std::string_view config_text) -> std::optional<HResult<Session>> {
                        auto settings = journal::session_config_from_json(config_text);
                        if (!settings.ok()) {
                          raise_value_error(settings.error().display());
                          return std::nullopt;
                        }
                        // Settings that could never have been recorded are refused before the
                        // directory is looked at.
                        return [&]() -> HResult<Session> {
                          ZIRM_TRY(journal::validate_settings(settings.value()));
                          ZIRM_ASSIGN_OR_RETURN(
                              store::SessionStore store,
                              store::SessionStore::open_directory(directory, settings->max_record_bytes));
                          return Session::restore_with_config(std::move(store), head, std::move(settings).value());
                        }();
                      });
}

#define ZIRM_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
constexpr int kWithArgs = METH_FASTCALL | METH_KEYWORDS;

// In the order of the class's documented method table; a method whose operation the session does
// not offer yet is left out rather than stubbed.
PyMethodDef kSessionMethods[] = {
    {"restore", ZIRM_FASTCALL(m_restore), kWithArgs | METH_STATIC,
     "restore(directory, head, authority)\n--\n\n"
     "Restore only after the recorded run and its authority have been verified."},
    {"restore_with_config", ZIRM_FASTCALL(m_restore_with_config), kWithArgs | METH_STATIC,
     "restore_with_config(directory, head, config_json)\n--\n\n"},
    {"run_id", m_run_id, METH_NOARGS, "run_id($self)\n--\n\n"},
    {"checkpoint_path", m_checkpoint_path, METH_NOARGS, "checkpoint_path($self)\n--\n\n"},
    {"config", m_config, METH_NOARGS, "config($self)\n--\n\n"},
    {"head", m_head, METH_NOARGS, "head($self)\n--\n\nThe durable head to retain for a subsequent restore."},
    {"ensure_writer", m_ensure_writer, METH_NOARGS,
     "ensure_writer($self)\n--\n\nVerify this process still owns the current run before host side effects."},
    {"start_turn", m_start_turn, METH_NOARGS,
     "start_turn($self)\n--\n\nReset the host's per-turn navigation and elapsed-time budgets."},
    {"account_navigation_elapsed", ZIRM_FASTCALL(m_account_navigation_elapsed), kWithArgs,
     "account_navigation_elapsed($self, milliseconds)\n--\n\n"
     "Charge the host's external navigation work to the same elapsed budget."},
    {"record_request", ZIRM_FASTCALL(m_record_request), kWithArgs,
     "record_request($self, body_json, format)\n--\n\n"
     "Record the exact request before dispatch, returning its JSON receipt."},
    {"record_rendered_request", ZIRM_FASTCALL(m_record_rendered_request), kWithArgs,
     "record_rendered_request($self, body_json, format, messages_json)\n--\n\n"},
    {"record_reply", ZIRM_FASTCALL(m_record_reply), kWithArgs,
     "record_reply($self, request, bytes)\n--\n\nRecord an observation before it can receive a verdict."},
    {"record_verdict", ZIRM_FASTCALL(m_record_verdict), kWithArgs,
     "record_verdict($self, reply, verdict)\n--\n\nClassify an observation as answer, narration, or question."},
    {"record_failure", ZIRM_FASTCALL(m_record_failure), kWithArgs,
     "record_failure($self, reply, error)\n--\n\n"
     "Record failed adjudication without turning a pending reply into success."},
    {"record_intervention", ZIRM_FASTCALL((text_with_parent<kInterventionSig, &Session::record_intervention>)), kWithArgs,
     "record_intervention($self, text, parent)\n--\n\n"
     "Append an explicit host intervention, preserving its causal parent."},
    {"record_messages", ZIRM_FASTCALL(m_record_messages), kWithArgs, "record_messages($self, messages_json)\n--\n\n"},
    {"restored_messages", m_restored_messages, METH_NOARGS, "restored_messages($self)\n--\n\n"},
    {"record_outcome", ZIRM_FASTCALL(m_record_outcome), kWithArgs,
     "record_outcome($self, reply, outcome, delivered)\n--\n\n"},
    {"record_host_message", ZIRM_FASTCALL((text_with_parent<kHostMessageSig, &Session::record_host_message>)), kWithArgs,
     "record_host_message($self, text, parent)\n--\n\n"},
    {"record_host_envelope", ZIRM_FASTCALL(m_record_host_envelope), kWithArgs,
     "record_host_envelope($self, message_json, parent)\n--\n\n"},
    {"record_model_message", ZIRM_FASTCALL(m_record_model_message), kWithArgs,
     "record_model_message($self, reply, text)\n--\n\n"},
    {"last_message", m_last_message, METH_NOARGS, "last_message($self)\n--\n\n"},
    {"record_navigation_request", ZIRM_FASTCALL(m_record_navigation_request), kWithArgs,
     "record_navigation_request($self, catalog_json, prompt)\n--\n\n"},
    {"record_navigation_reply", ZIRM_FASTCALL((side_answer<kNavigationReplySig, SideAnswer::Reply>)), kWithArgs,
     "record_navigation_reply($self, request, reply)\n--\n\n"},
    {"record_navigation_failure", ZIRM_FASTCALL((side_answer<kNavigationFailureSig, SideAnswer::Failure>)),
     kWithArgs, "record_navigation_failure($self, request, error)\n--\n\n"},
    {"record_adjudication_request", ZIRM_FASTCALL(m_record_adjudication_request), kWithArgs,
     "record_adjudication_request($self, reply, prompt)\n--\n\n"},
    {"record_adjudication_reply", ZIRM_FASTCALL((side_answer<kAdjudicationReplySig, SideAnswer::Reply>)),
     kWithArgs, "record_adjudication_reply($self, request, reply)\n--\n\n"},
    {"record_adjudication_failure", ZIRM_FASTCALL((side_answer<kAdjudicationFailureSig, SideAnswer::Failure>)),
     kWithArgs, "record_adjudication_failure($self, request, error)\n--\n\n"},
    {"replay", ZIRM_FASTCALL(m_replay), kWithArgs,
     "replay($self, request)\n--\n\nReplay the verified bytes of a previously recorded request."},
    {"pending_replies", m_pending_replies, METH_NOARGS,
     "pending_replies($self)\n--\n\nObservations which still need a verdict; a pending reply is not success."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Session(config_json=\"{}\", directory=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_methods, kSessionMethods},
    {0, nullptr},
};

// No base-type flag: a subclass could override methods the journal's guarantees rely on.
PyType_Spec kSessionSpec = {"Session", sizeof(PySession), 0, Py_TPFLAGS_DEFAULT, kSessionSlots};

PyTypeObject* session_type() {
  static PyObject* type = nullptr;  // created once per process, under the interpreter lock
  if (type == nullptr) type = create_class(&kSessionSpec, "harness");
  return reinterpret_cast<PyTypeObject*>(type);
}

int build_harness(PyObject* parent) {
  PyObject* harness = PyModule_New("harness");
  if (harness == nullptr) return -1;
  int rc = -1;
  PyObject* type = reinterpret_cast<PyObject*>(session_type());
  if (type != nullptr && add_to_module(harness, "Session", type) == 0) rc = attach_submodule(parent, harness);
  Py_DECREF(harness);
  return rc;
}

}  // namespace

int register_harness_modules(PyObject* parent) {
  if (build_frame_module(parent) < 0) return -1;
  return build_harness(parent);
}

}  // namespace zirm::py
