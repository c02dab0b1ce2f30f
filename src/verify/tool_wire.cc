// Tool wire shapes per provider format, and the provenance of returns, deliveries and notices.
#include "verify/tool_wire.h"

#include <algorithm>
#include <set>

#include "codec/cid.h"
#include "common/utf8.h"
#include "render/items.h"
#include "session_state/reads.h"
#include "verify/internal/checks.h"
#include "verify/retrieval.h"

namespace zirm::verify {

using journal::HarnessError;
using session_state::CallState;
using session_state::indexed;
using session_state::integrity;
using session_state::load_json_material;

using frame::EventKind;
using frame::Origin;
using Tag = EventKind::Tag;

namespace {

// What a provider expects for one tool exchange. The slot message has exactly the members
// `text` (a string), `fixed_key` (equal to `fixed_value`) and, when the shape names the call,
// `id_key` (the call's id byte for byte).
struct WireShape {
  // Matched byte for byte against the session's recorded provider format by shape_of; a format
  // named in no row has no shape.
  std::string_view format;
  bool chat;  // the envelope is an assistant message's "tool_calls"; else Responses items
  std::string_view text;
  std::string_view fixed_key;
  std::string_view fixed_value;
  std::string_view id_key;  // empty: the slot does not name the call, and calls need no id
};

// Of the four shapes, only "ollama" has an empty id_key, so its slot message has exactly two
// members and its batches skip the correlation-ID check; e.g. an "openai" slot must be exactly
// {"content": text, "role": "tool", "tool_call_id": the call's id}.
constexpr WireShape kWireShapes[] = {
    {"ollama", true, "content", "role", "tool", ""},
    {"openai", true, "content", "role", "tool", "tool_call_id"},
    {"anthropic", true, "content", "role", "tool", "tool_call_id"},
    {"responses", false, "output", "type", "function_call_output", "call_id"},
};

// Null both for an absent format and for a name no row carries; callers turn null into their own
// refusal, and batch_envelope_tail treats it like a chat shape.
const WireShape* shape_of(const std::optional<std::string>& format) {
  if (!format) return nullptr;
  for (const WireShape& w : kWireShapes) {
    if (w.format == *format) return &w;
  }
  return nullptr;
}

// A present member whose value is JSON null still yields a pointer (to that null), so only a
// non-object or a missing key gives nullptr.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Value::Kind::Object) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? nullptr : &it->second;
}

// A member that is present but not a string counts as absent here.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Value::Kind::String ? &m->as_string() : nullptr;
}

// An absent id, a non-string id and an empty string id all give the same empty view, so
// check_batch_envelope refuses all three alike.
std::string_view id_text(const json::Value& call) {
  const std::string* id = string_member(call, "id");
  return id != nullptr ? std::string_view(*id) : std::string_view();
}

// Reads the normalized call shape ("function"."name"); an empty view means no name, which never
// equals kReReadTool.
std::string_view function_name(const ToolInvocation& invocation) {
  const json::Value* function = member(invocation.call, "function");
  const std::string* name = function != nullptr ? string_member(*function, "name") : nullptr;
  return name != nullptr ? std::string_view(*name) : std::string_view();
}

// The first call that fails to normalize stops the walk and its error is returned; successful
// results keep the input order.
HResult<std::vector<json::Value>> normalize_all(const json::Array& calls) {
  std::vector<json::Value> out;
  out.reserve(calls.size());
  for (const json::Value& c : calls) {
    ZIRM_ASSIGN_OR_RETURN(json::Value n, normalize_tool_call(c));
    out.push_back(std::move(n));
  }
  return out;
}

// Whether the last assistant turn of a Responses item list starts after `item`: a user message or
// a function_call_output item.
bool opens_responses_turn(const json::Value& item) {
  // Either test opens a turn; assistant messages and function_call items do not, so they stay
  // inside the turn being collected.
  const std::string* role = string_member(item, "role");
  const std::string* type = string_member(item, "type");
  return (role != nullptr && *role == "user") ||
         (type != nullptr && *type == "function_call_output");
}

// The calls of the last assistant turn of a Responses item list: the function_call items after
// the last user message or function_call_output item.
HResult<std::vector<json::Value>> responses_calls(const std::vector<json::Value>& items) {
  // With no opener in the list, the whole list is one turn and every function_call item in it
  // counts.
  size_t start = 0;
  // Scans backwards for the last opener; e.g. [user, function_call A, function_call_output,
  // function_call B] stops at index 2, so start is 3 and only B is collected.
  for (size_t i = items.size(); i > 0; --i) {
    if (opens_responses_turn(items[i - 1])) {
      start = i;
      break;
    }
  }
  std::vector<json::Value> out;
  for (size_t i = start; i < items.size(); ++i) {
    const std::string* type = string_member(items[i], "type");
    // Items of the turn that are not function_call (such as assistant text) are skipped rather
    // than refused.
    if (type == nullptr || *type != "function_call") continue;
    ZIRM_ASSIGN_OR_RETURN(json::Value n, normalize_tool_call(items[i]));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// --- Wire formats ---

HResult<json::Value> normalize_tool_call(const json::Value& call) {
  // One refusal shared by a non-object "function" and a missing, non-string or blank name.
  auto name_absent = [] { return integrity("tool function name is absent"); };
  const json::Value* holder = &call;
  const json::Value* raw = nullptr;
  const json::Value* function = member(call, "function");
  // A "function" member set to null is treated as absent, so the call falls through to the
  // top-level "input" or "arguments".
  if (function != nullptr && !function->is_null()) {
    if (function->kind() != json::Value::Kind::Object) return err(name_absent());
    holder = function;
    raw = member(*function, "arguments");
  } else {
    // "input" wins over "arguments" when a call carries both.
    raw = member(call, "input");
    if (raw == nullptr) raw = member(call, "arguments");
  }
  const std::string* name = string_member(*holder, "name");
  // A name of only white space is refused like an absent one.
  if (name == nullptr || trim_white_space(*name).empty()) return err(name_absent());

  json::Value arguments;
  // An object is taken as it is; a string must parse as JSON text (a parse failure passes through
  // as a JSON error) and then still has to be an object; any other kind is refused below.
  if (raw != nullptr && raw->kind() == json::Value::Kind::Object) {
    arguments = *raw;
  } else if (raw != nullptr && raw->kind() == json::Value::Kind::String) {
    auto parsed = json::parse_text(raw->as_string());
    if (!parsed.ok()) return err(HarnessError::from_json(parsed.error()));
    arguments = std::move(parsed).value();
  }
  if (arguments.kind() != json::Value::Kind::Object)
    return err(integrity("tool arguments must be a normalized object"));

  // A present "call_id" decides the identifier even when it is not a string.
  const json::Value* id = member(call, "call_id");
  // "id" is read only when "call_id" is absent; e.g. {"call_id": 7, "id": "x"} normalizes with id
  // "" rather than "x".
  if (id == nullptr) id = member(call, "id");
  std::string id_value =
      id != nullptr && id->kind() == json::Value::Kind::String ? id->as_string() : std::string();

  // Every other member of the input is dropped, so normalizing an already normalized call yields
  // the same value, which check_batch_envelope relies on to test that calls are in admission
  // shape.
  json::Object normalized_function;
  normalized_function.emplace("arguments", std::move(arguments));
  normalized_function.emplace("name", json::Value(*name));
  json::Object normalized;
  normalized.emplace("function", json::Value(std::move(normalized_function)));
  normalized.emplace("id", json::Value(std::move(id_value)));
  return json::Value(std::move(normalized));
}

HStatus check_batch_envelope(const std::optional<std::string>& format,
                             const std::vector<json::Value>& calls,
                             const std::vector<json::Value>& messages) {
  // Without a recorded format neither the call shape nor the envelope can be checked, so this is
  // refused first.
  if (!format) return err(integrity("tool batch has no recorded provider format"));
  std::vector<json::Value> normalized;
  normalized.reserve(calls.size());
  for (const json::Value& c : calls) {
    ZIRM_ASSIGN_OR_RETURN(json::Value n, normalize_tool_call(c));
    normalized.push_back(std::move(n));
  }
  // Equality with their own normalization proves each call is already normalized; an empty batch
  // is refused here too.
  if (calls.empty() || normalized != calls) {
    return err(integrity("tool calls are not in the normalized admission shape"));
  }
  const WireShape* shape = shape_of(format);
  // Correlation IDs are checked for an unknown format as well, so such a batch with duplicate IDs
  // reports that before "unsupported tool wire format".
  if (shape == nullptr || !shape->id_key.empty()) {
    std::set<std::string_view> seen;
    for (const json::Value& c : calls) {
      std::string_view id = id_text(c);
      // The set holds views into `calls`, which outlives the loop, so no copies are needed.
      if (id.empty() || !seen.insert(id).second) {
        return err(integrity("tool correlation IDs must be nonempty and unique"));
      }
    }
  }
  if (shape == nullptr) return err(integrity("unsupported tool wire format"));

  std::vector<json::Value> envelope;
  // Chat formats carry the calls in the last message, which must be an assistant message whose
  // "tool_calls" normalize to exactly `calls`, same count and order.
  if (shape->chat) {
    if (messages.empty()) return err(integrity("batch assistant envelope is absent"));
    const std::string* role = string_member(messages.back(), "role");
    if (role == nullptr || *role != "assistant")
      return err(integrity("batch must end at its assistant tool calls"));
    const json::Value* tool_calls = member(messages.back(), "tool_calls");
    if (tool_calls == nullptr || tool_calls->kind() != json::Value::Kind::Array) {
      return err(integrity("batch assistant calls are absent"));
    }
    ZIRM_ASSIGN_OR_RETURN(envelope, normalize_all(tool_calls->as_array()));
  } else {
    // Responses formats carry the calls as function_call items of the last turn, collected by
    // responses_calls.
    ZIRM_ASSIGN_OR_RETURN(envelope, responses_calls(messages));
  }
  if (envelope != calls)
    return err(integrity("batch calls differ from the retained assistant envelope"));
  return Unit{};
}

HStatus match_tool_wire_slot(const SessionState& s, const ToolInvocation& invocation,
                             const json::Value& message) {
  // A slot takes one delivery; a second one for the same invocation is refused before any order
  // check.
  if (!invocation.slot_open()) return err(integrity("tool invocation already has a delivery"));
  // Filled slots are a prefix of the admission order, so "every earlier slot is filled" is "this
  // is the first open slot".
  if (s.first_open_slot >= s.invocation_order.size() ||
      s.invocation_order[s.first_open_slot] != invocation.id) {
    return err(integrity("tool delivery would reorder unresolved invocation slots"));
  }
  // Shape comes from the session's format, not the batch's, so every delivery of a session is
  // matched against one shape.
  const WireShape* shape = shape_of(s.provider_format);
  auto mismatch = [] {
    return integrity("tool delivery does not match its original provider slot");
  };
  if (shape == nullptr || message.kind() != json::Value::Kind::Object) return err(mismatch());
  const json::Object& o = message.as_object();
  // The member count is exact, so extra members are refused; e.g. an "ollama" delivery {"content":
  // "ok", "role": "tool"} passes, while adding "tool_call_id" makes three members and a mismatch.
  size_t members = shape->id_key.empty() ? 2 : 3;
  const std::string* text = string_member(message, shape->text);
  const std::string* fixed = string_member(message, shape->fixed_key);
  if (o.size() != members || text == nullptr || fixed == nullptr || *fixed != shape->fixed_value) {
    return err(mismatch());
  }
  // The id is compared with the call's "id" byte for byte; a non-string id on either side reads as
  // absent or empty.
  if (!shape->id_key.empty()) {
    const std::string* id = string_member(message, shape->id_key);
    if (id == nullptr || *id != id_text(invocation.call)) return err(mismatch());
  }
  return Unit{};
}

// Walks back from the last of `count` messages; chat and unknown shapes stop after one message,
// while Responses keeps going through its turn opener, e.g. [user, function_call A, function_call
// B] gives all three; a `count` of 0 gives an empty tail.
HResult<std::vector<json::Value>> batch_envelope_tail(
    const std::optional<std::string>& format, size_t count,
    FunctionRef<HResult<json::Value>(size_t i)> message) {
  const WireShape* shape = shape_of(format);
  std::vector<json::Value> tail;
  for (size_t i = count; i > 0; --i) {
    ZIRM_ASSIGN_OR_RETURN(json::Value m, message(i - 1));
    const bool starts_turn = shape == nullptr || shape->chat || opens_responses_turn(m);
    tail.push_back(std::move(m));
    if (starts_turn) break;
  }
  // Collected newest first, so reversed back into transcript order before returning.
  std::reverse(tail.begin(), tail.end());
  return tail;
}

// Every entry must be indexed and its material verified before any is read, so a bad early entry
// refuses the batch even though only the tail is returned.
HResult<std::vector<json::Value>> load_batch_transcript(SessionState& s,
                                                        const std::vector<ContentId>& entries) {
  std::vector<const EventNode*> events;
  events.reserve(entries.size());
  for (const ContentId& id : entries) {
    const EventNode* e = indexed(s, id);
    if (e == nullptr) return err(integrity("batch transcript event is absent"));
    // Each message's material is loaded, verified and read as one JSON value, as a transcript's
    // is; what was derived from a material before is taken by its identifier.
    ZIRM_TRY(verified_span(s, e->payload.payload, std::nullopt));
    events.push_back(e);
  }
  return batch_envelope_tail(s.provider_format, events.size(), [&](size_t i) {
    return load_json_material(s, events[i]->payload.payload);
  });
}

// --- Returns, sources and notices ---

HResult<ReturnProvenance> return_provenance(SessionState& s, const ToolInvocation& invocation,
                                            std::string_view bytes,
                                            const std::vector<ContentId>& sources,
                                            ToolReturnKind kind) {
  // Observed and failed returns are external evidence: their sources are checked first and the
  // result names the tool as origin with the sources and the invocation as parents.
  if (kind == ToolReturnKind::Observed || kind == ToolReturnKind::Failed) {
    ZIRM_TRY(check_retained_source(s, invocation, sources));
    // A re-read is answered by the harness itself; a tool claiming to have produced it would
    // launder generated material as outside evidence.
    if (function_name(invocation) == kReReadTool) {
      return err(integrity("re_read must preserve retrieval or host provenance"));
    }
    std::vector<ContentId> parents = sources;
    parents.push_back(invocation.id);
    return ReturnProvenance{Origin::Tool, frame::make_cid_set(std::move(parents))};
  }
  // Any other kind is produced by the harness and may not borrow external sources.
  if (!sources.empty())
    return err(integrity("host and retrieval returns cannot claim external tool sources"));
  // A host return rests on its invocation alone.
  if (kind == ToolReturnKind::Host) return ReturnProvenance{Origin::Harness, {invocation.id}};
  if (function_name(invocation) != kReReadTool)
    return err(integrity("retrieval return requires the re_read invocation"));
  // The bytes must be UTF-8 before the receipt is looked for; the failure carries the valid prefix
  // length and the bad sequence's length.
  if (auto bad = check_utf8(bytes))
    return err(HarnessError::from_utf8(bad->valid_up_to, bad->error_len));
  // A retrieval return must be, byte for byte, a page a recorded bounded re-read returned; it rests
  // on that read's retrieval events.
  const std::vector<ContentId>* page = nullptr;
  // No receipt in the text, no page filed under it, or a view differing by any byte all leave
  // `page` null and end in the refusal below.
  if (std::optional<ContentId> receipt = receipt_named_in_page(bytes)) {
    ZIRM_ASSIGN_OR_RETURN(page, quoted_page_events(s, *receipt, [&](std::string_view view) {
                            return view == bytes;
                          }));
  }
  if (page == nullptr) return err(integrity("retrieval return has no exact admitted receipt"));
  std::vector<ContentId> parents = *page;
  parents.push_back(invocation.id);
  return ReturnProvenance{Origin::Harness, frame::make_cid_set(std::move(parents))};
}

// Duplicates are sought across the whole list before any index lookup, so a repeated source
// reports "duplicate" even if it is also unadmitted.
HStatus check_retained_source(const SessionState& s, const ToolInvocation& invocation,
                              const std::vector<ContentId>& sources) {
  std::set<ContentId> seen;
  for (const ContentId& id : sources) {
    if (!seen.insert(id).second) return err(integrity("duplicate retained tool source"));
  }
  for (const ContentId& id : sources) {
    const EventNode* e = indexed(s, id);
    if (e == nullptr) return err(integrity("retained tool source is not admitted"));
    // A source counts only as a tool observation whose parents include the invocation's reply,
    // i.e. an output belonging to this batch.
    if (e->payload.origin != Origin::Tool || e->payload.kind.tag != Tag::Observation ||
        !frame::set_contains(e->parents, invocation.reply)) {
      return err(integrity("retained source is not an external output from this batch"));
    }
  }
  return Unit{};
}

HStatus check_source_attachment(const SessionState& s, const ToolInvocation& invocation,
                                const std::vector<ContentId>& sources) {
  // Sources may be attached only between an external return and its delivery; host or retrieval
  // returns, whose origin is the harness, are refused here.
  bool returned = invocation.state == CallState::Returned || invocation.state == CallState::Failed;
  const EventNode* ret = invocation.returned ? indexed(s, *invocation.returned) : nullptr;
  if (!returned || !invocation.slot_open() || ret == nullptr ||
      ret->payload.origin != Origin::Tool) {
    return err(integrity("source attachment requires an undelivered external return"));
  }
  // Besides repeats within `sources`, which check_retained_source catches, a source already
  // retained by the invocation is refused.
  for (const ContentId& id : sources) {
    for (const ContentId& kept : invocation.retained_sources) {
      if (kept == id) return err(integrity("duplicate retained tool source"));
    }
  }
  return check_retained_source(s, invocation, sources);
}

// Chooses the delivery's origin, kind, depth, parents and sources from how the message relates to
// the retained return.
HResult<EventShape> delivery_for_return(SessionState& s, const ToolInvocation& invocation,
                                        const json::Value& message) {
  if (invocation.state != CallState::Returned && invocation.state != CallState::Failed) {
    return err(integrity("delivery requires an observed return"));
  }
  const EventNode* ret = invocation.returned ? indexed(s, *invocation.returned) : nullptr;
  if (ret == nullptr) return err(integrity("return event is absent"));
  const ContentId return_id = *invocation.returned;
  const Origin return_origin = ret->payload.origin;
  const uint32_t return_depth = ret->payload.depth;
  // The return's material was loaded and verified when the return was admitted; its identifier
  // names those bytes, so a text with that raw identifier is them.
  std::vector<std::string_view> outputs = render::tool_output_content(message);
  // Only the first output text is compared; its raw identifier equal to the return's payload
  // identifier means the message repeats the return unchanged.
  bool verbatim = !outputs.empty() && codec::raw_cid_of(outputs.front()) == ret->payload.payload;

  // The default: harness intervention at depth 1 with the invocation and the return as parents,
  // kept when a verbatim message repeats generated material.
  EventShape slot{
      Origin::Harness, Tag::Intervention, 1, frame::make_cid_set({invocation.id, return_id}), {}};
  // A verbatim external return is delivered as the tool's own observation at depth 0.
  if (verbatim && return_origin == Origin::Tool) {
    slot.origin = Origin::Tool;
    slot.kind = Tag::Observation;
    slot.depth = 0;
  } else if (return_depth == 0) {
    // A presentation, or generated material shown as it is: harness material derived from the
    // raw return, which stays retained under its own identifier.
    slot.sources = {return_id};
  } else if (!verbatim) {
    // A rewritten message over a return already at depth above 0 has no shape and is refused.
    return err(integrity("cannot generate another presentation from already generated material"));
  }
  return slot;
}

HResult<json::Value> tool_return_notice(const SessionState& s, const ToolInvocation& invocation,
                                        std::string_view reason) {
  std::string detail;
  // Only queued, started, returned and failed calls have an open slot to close with a notice; the
  // text tells the model what the harness knows about the call.
  switch (invocation.state) {
    case CallState::Queued:
      detail = "The harness did not start this call.";
      break;
    case CallState::Started:
      detail =
          "The harness did not observe this call return. It may have had side effects; verify "
          "state before "
          "deciding whether to issue a new call.";
      break;
    case CallState::Returned:
    case CallState::Failed: {
      // The returned and failed text names the retained return, so a missing one is refused rather
      // than written without it.
      if (!invocation.returned) return err(integrity("observed return is absent"));
      detail = "The harness observed ";
      detail += invocation.state == CallState::Returned ? "a return" : "a typed tool failure";
      detail += " but did not finish its presentation. Retained return: ";
      codec::append_cid_text(*invocation.returned, detail);
      detail += ". Additional retained sources: ";
      for (size_t i = 0; i < invocation.retained_sources.size(); ++i) {
        if (i > 0) detail += ", ";
        codec::append_cid_text(invocation.retained_sources[i], detail);
      }
      detail += ". Use re_read for bounded access.";
      break;
    }
    case CallState::NotStarted:
    case CallState::Uncertain:
    case CallState::HostResolved:
      return err(integrity("tool invocation has no unresolved protocol slot"));
  }
  std::string text = "Harness notice for invocation ";
  codec::append_cid_text(invocation.id, text);
  text += ": ";
  text += detail;
  text += " Reason: ";
  text.append(reason);

  // The shape is checked only after the text is built, so a state refusal is reported before an
  // unsupported format.
  const WireShape* shape = shape_of(s.provider_format);
  if (shape == nullptr) return err(integrity("unsupported tool wire format"));
  json::Object notice;
  notice.emplace(std::string(shape->text), json::Value(std::move(text)));
  notice.emplace(std::string(shape->fixed_key), json::Value(std::string(shape->fixed_value)));
  // The call's "id" member is copied as it is, even when not a string; an absent one gives an
  // empty string.
  if (!shape->id_key.empty()) {
    const json::Value* id = member(invocation.call, "id");
    notice.emplace(std::string(shape->id_key), id != nullptr ? *id : json::Value(std::string()));
  }
  return json::Value(std::move(notice));
}

// Never fails: parents are the retained sources, the invocation and any return; the return becomes
// a source only when it is indexed and at depth 0.
EventShape notice_provenance(const SessionState& s, const ToolInvocation& invocation) {
  std::vector<ContentId> parents = invocation.retained_sources;
  parents.push_back(invocation.id);
  CidSet sources;
  if (invocation.returned) {
    parents.push_back(*invocation.returned);
    const EventNode* ret = indexed(s, *invocation.returned);
    if (ret != nullptr && ret->payload.depth == 0) sources = {*invocation.returned};
  }
  return EventShape{Origin::Harness, Tag::Intervention, 1, frame::make_cid_set(std::move(parents)),
                    std::move(sources)};
}

}  // namespace zirm::verify
