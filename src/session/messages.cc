// Provider messages as the session handles them: preparing a host's messages (their compact text
// and its identity, their role, and how an unseen one would be admitted) and reading recorded
// messages back from the store.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "common/prefault.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "render/items.h"
#include "session/internal/recording.h"
#include "session/session.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;

namespace {

// How an unseen message enters the journal, decided by what it carries. A message quoting a
// re-read page is decided against the session's pages when it is matched (session_transcript).
MessageAdmission admission_of(bool tool_output, std::string_view role) {
  if (tool_output || role == "tool") {
    return {Origin::Tool, EventKind::Tag::Observation, 0};
  }
  if (role == "system" || role == "developer")
    return {Origin::Harness, EventKind::Tag::Intervention, 1};
  if (role == "assistant") return {Origin::Model, EventKind::Tag::Observation, 0};
  return {Origin::Operator, EventKind::Tag::Observation, 0};
}

// A message prepared but for its text's identity, which is computed for many messages at once.
struct Unidentified {
  std::string text;
  // Where the text is in the list's shared text instead, when it is there: offset and length.
  std::optional<std::pair<size_t, size_t>> shared;
  std::string role;
  MessageAdmission how;
  std::vector<PreparedMessage::ToolOutput> tool_outputs;
  std::set<std::string> tool_ids;
  bool tool_exchange = false;
};

// A text kept for the session's life gives back spare room beyond an eighth of its size: one grown
// by doubling may hold twice its size.
void trim_for_keeping(std::string& text) {
  if (text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
}

Unidentified unidentified(std::string text, std::string role, MessageAdmission how,
                          std::vector<PreparedMessage::ToolOutput> tool_outputs,
                          std::set<std::string> tool_ids, bool tool_exchange) {
  trim_for_keeping(text);
  return Unidentified{std::move(text),         std::nullopt,        std::move(role), how,
                      std::move(tool_outputs), std::move(tool_ids), tool_exchange};
}

PreparedMessage with_identity(codec::Identified text, Unidentified&& m) {
  return PreparedMessage{std::move(text),           std::move(m.role),     m.how,
                         std::move(m.tool_outputs), std::move(m.tool_ids), m.tool_exchange};
}

// The compact texts of a list's messages, written one after another into one string sized once
// for all of them: a list of a thousand messages is then one allocation, its pages faulted in
// together, instead of a thousand. Each message keeps a slice of it.
struct SharedText {
  std::string bytes;
  size_t used = 0;
};

// The messages in their order, their texts identified together; `shared` holds the texts of those
// that name a place in it.
std::vector<PreparedMessage> identified(std::vector<Unidentified> messages,
                                        SharedText shared = {}) {
  std::vector<SharedBytes> texts;
  texts.reserve(messages.size());
  SharedBytes whole;
  if (shared.used > 0) {
    // Room left by messages that took another road goes.
    shared.bytes.resize(shared.used);
    trim_for_keeping(shared.bytes);
    whole = SharedBytes(std::move(shared.bytes));
  }
  for (Unidentified& m : messages) {
    if (m.shared) {
      texts.push_back(whole.slice(m.shared->first, m.shared->second));
    } else {
      texts.emplace_back(std::move(m.text));
    }
  }
  std::vector<codec::Identified> ids = codec::Identified::identify_all(std::move(texts));
  std::vector<PreparedMessage> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i)
    out.push_back(with_identity(std::move(ids[i]), std::move(messages[i])));
  return out;
}

Unidentified unidentified_message(const json::Value& message) {
  std::string role(render::item_role(message));
  std::vector<PreparedMessage::ToolOutput> tool_outputs;
  for (std::string_view text : render::tool_output_content(message)) {
    tool_outputs.push_back({codec::raw_cid_of(text), receipt_named_in_page(text)});
  }
  const MessageAdmission how = admission_of(!tool_outputs.empty(), role);
  return unidentified(json::to_text(message), std::move(role), how, std::move(tool_outputs),
                      render::tool_ids_of_item(message), composition::is_tool_exchange(message));
}

// unidentified_message of the value one element's text holds, read as read_element reads it,
// written in compact form straight from the text without building the value; nullopt when the text
// is not one json::compact_text_into is sure of, or the message may carry tool output texts or tool
// identifiers (a tool item, a "content" array that may hold tool_result or tool_use blocks, or a
// member naming a tool call), which are read from the value.
std::optional<Unidentified> prepare_element(std::string_view bytes, size_t max_string,
                                            SharedText& shared) {
  static constexpr std::string_view kKeys[] = {render::kRoleMembers[0],
                                               render::kRoleMembers[1],
                                               "content",
                                               "tool_calls",
                                               "tool_call_id",
                                               "call_id"};
  static_assert(std::size(render::kRoleMembers) == 2);
  std::optional<std::string_view> members[std::size(kKeys)];
  json::CompactTop top{false, members};
  // The shared text has room for every message not remembered still to be read, and a block more.
  size_t written = 0;
  if (!json::compact_text_into(bytes, max_string, kKeys, shared.bytes.data() + shared.used, written,
                               top)) {
    return std::nullopt;
  }
  if (top.object && members[2] && members[2]->front() == '[') return std::nullopt;
  if (top.object && (members[3] || members[4] || members[5])) return std::nullopt;
  std::optional<json::Value> shape =
      render::role_members_of(top.object, std::span(members, std::size(render::kRoleMembers)));
  if (!shape) return std::nullopt;
  std::string role(render::item_role(*shape));
  if (role == "tool") return std::nullopt;
  const MessageAdmission how = admission_of(false, role);
  Unidentified out{{}, std::pair(shared.used, written), std::move(role), how, {}, {}, false};
  shared.used += written;
  return out;
}

}  // namespace

// --- Preparing a host's messages ---

PreparedMessage prepare_message(const json::Value& message) {
  Unidentified m = unidentified_message(message);
  codec::Identified text = codec::Identified::identify(SharedBytes(std::move(m.text)));
  return with_identity(std::move(text), std::move(m));
}

std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages) {
  std::vector<Unidentified> out;
  out.reserve(messages.size());
  for (const json::Value& message : messages) out.push_back(unidentified_message(message));
  return identified(std::move(out));
}

MessageList::MessageList(std::vector<json::Value> values)
    : values_(std::move(values)), prepared_(prepare_messages(values_)) {}
MessageList::MessageList(MessageList&&) noexcept = default;
MessageList& MessageList::operator=(MessageList&&) noexcept = default;
MessageList::~MessageList() = default;

json::JResult<MessageList> MessageList::read(std::string_view text, size_t max_string) {
  return read_known(text, max_string, Known{}, MessageValues::Keep);
}

namespace {

// One element of an array's text read on its own as reading the whole array reads it, or nullopt.
std::optional<json::Value> read_element(std::string_view bytes, size_t max_string) {
  json::Reader r(bytes);
  r.nest(1);
  r.cap_strings(max_string);
  auto value = r.read_value();
  if (!value.ok() || !r.end().ok() || r.over_cap_strings() != 0) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

// The spans of the messages `text` holds after its first `prefix_end` bytes, which end a list's
// last message: the text must go on with a comma and at least one more message, laid out as the
// whole array would be. nullopt otherwise.
std::optional<std::vector<std::pair<size_t, size_t>>> split_after(std::string_view text,
                                                                  size_t prefix_end) {
  size_t i = prefix_end;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size() || text[i] != ',') return std::nullopt;
  std::string rest = "[";
  rest.append(text.substr(i + 1));
  auto tail = json::split_array(rest);
  if (!tail || tail->empty()) return std::nullopt;
  for (auto& [start, end] : *tail) {  // rest[j] is text[i + j] from j = 1 on
    start += i;
    end += i;
  }
  return tail;
}

json::JResult<MessageList> MessageList::read_known(std::string_view text, size_t max_string,
                                                   const Known& known, MessageValues keep,
                                                   const Prefix* prefix) {
  auto whole = [&]() -> json::JResult<MessageList> {
    ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> values,
                          json::read_value_array(text, max_string));
    return MessageList(std::move(values));
  };
  std::optional<Spans> elements;
  if (prefix != nullptr && !prefix->spans.empty()) {
    if (auto tail = split_after(text, prefix->spans.back().second)) {
      elements = prefix->spans;
      elements->insert(elements->end(), tail->begin(), tail->end());
    }
  }
  const size_t given = elements ? prefix->inputs.size() : 0;
  if (!elements) elements = json::split_array(text);
  if (!elements) return whole();
  MessageList out{std::vector<json::Value>{}};
  const size_t n = elements->size();
  out.values_.resize(n);
  out.unread_.assign(n, 0);
  auto element = [&](size_t i) {
    return text.substr((*elements)[i].first, (*elements)[i].second - (*elements)[i].first);
  };
  // The raw identifiers of the messages not given are computed together, and so are the
  // identities of the messages not remembered, once every message is read.
  out.inputs_.resize(n);
  if (given > 0) std::copy_n(prefix->inputs.begin(), given, out.inputs_.begin());
  {
    std::vector<std::string_view> unknown;
    unknown.reserve(n - given);
    for (size_t i = given; i < n; ++i) unknown.push_back(element(i));
    codec::raw_cids_of(unknown, std::span(out.inputs_).subspan(given));
  }
  // The messages remembered, and room in the shared text for every other one (a message given by
  // the held prefix may be one the memory has dropped since).
  std::vector<const PreparedMessage*> remembered(n, nullptr);
  size_t room = json::kCompactRoomSlack;
  for (size_t i = 0; i < n; ++i) {
    auto hit = known.find(out.inputs_[i]);
    if (hit != known.end()) {
      remembered[i] = &hit->second;
    } else {
      room += (*elements)[i].second - (*elements)[i].first;
    }
  }
  SharedText shared;
  if (keep == MessageValues::Drop && room > json::kCompactRoomSlack) {
    shared.bytes.reserve(room);
    prefault_for_writing(shared.bytes.data(), room);
    shared.bytes.resize(room);
  }
  std::vector<Unidentified> fresh;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view bytes = element(i);
    if (remembered[i] != nullptr) {
      out.unread_[i] = 1;
      continue;
    }
    if (keep == MessageValues::Drop) {
      if (std::optional<Unidentified> p = prepare_element(bytes, max_string, shared)) {
        fresh.push_back(std::move(*p));
        out.unread_[i] = 1;
        continue;
      }
    }
    std::optional<json::Value> value = read_element(bytes, max_string);
    if (!value) return whole();  // the whole text's own failure, at its own position
    fresh.push_back(unidentified_message(*value));
    if (keep == MessageValues::Keep) {
      out.values_[i] = std::move(*value);
    } else {
      out.unread_[i] = 1;
    }
  }
  std::vector<PreparedMessage> prepared = identified(std::move(fresh), std::move(shared));
  out.prepared_.reserve(n);
  for (size_t i = 0, next = 0; i < n; ++i)
    out.prepared_.push_back(remembered[i] ? *remembered[i] : std::move(prepared[next++]));
  out.spans_ = std::move(*elements);
  return out;
}

HResult<json::Value> MessageList::take_value(size_t i) {
  if (unread_.empty() || !unread_[i]) return std::move(values_[i]);
  auto value = json::parse_bytes(prepared_[i].bytes());
  if (!value.ok()) return err(HarnessError::from_json(value.error()));
  return std::move(value).value();
}

HStatus MessageList::read_all() {
  for (size_t i = 0; i < unread_.size(); ++i) {
    if (!unread_[i]) continue;
    ZIRM_ASSIGN_OR_RETURN(values_[i], take_value(i));
    unread_[i] = 0;
  }
  unread_.clear();
  return Unit{};
}

std::optional<MessageList> MessageList::from_known(const Prefix& list, const Known& known) {
  MessageList out{std::vector<json::Value>{}};
  out.values_.resize(list.inputs.size());
  out.unread_.assign(list.inputs.size(), 1);
  out.prepared_.reserve(list.inputs.size());
  for (const ContentId& id : list.inputs) {
    auto hit = known.find(id);
    if (hit == known.end()) return std::nullopt;
    out.prepared_.push_back(hit->second);
  }
  out.inputs_ = list.inputs;
  out.spans_ = list.spans;
  return out;
}

json::JResult<MessageList> Session::read_messages(std::string_view text, MessageValues keep,
                                                  ListText hold) const {
  SessionState& s = *s_;
  const MessageList::Prefix held{s.held_list_spans, s.held_list_inputs};
  const bool holding = !s.held_list_inputs.empty();
  std::optional<MessageList> same;
  if (holding && text == s.held_list_text) same = MessageList::from_known(held, s.prepared_inputs);
  const bool continues =
      holding && !same && text.size() > held.spans.back().second &&
      text.compare(0, held.spans.back().second,
                   std::string_view(s.held_list_text).substr(0, held.spans.back().second)) == 0;
  json::JResult<MessageList> out =
      same ? json::JResult<MessageList>(std::move(*same))
           : MessageList::read_known(text, s.store.record_limit(), s.prepared_inputs, keep,
                                     continues ? &held : nullptr);
  if (same) return out;  // the list held stays held
  if (hold == ListText::Hold && out.ok() && !out.value().inputs_.empty() &&
      out.value().spans_.size() == out.value().inputs_.size()) {
    s.held_list_text.assign(text);
    s.held_list_spans = out.value().spans_;
    s.held_list_inputs = out.value().inputs_;
  } else {
    std::string().swap(s.held_list_text);
    decltype(s.held_list_spans)().swap(s.held_list_spans);
    std::vector<ContentId>().swap(s.held_list_inputs);
  }
  return out;
}

void Session::remember(const MessageList& messages) {
  if (messages.inputs_.size() != messages.prepared_.size()) return;
  // A list whose every message is remembered, and that holds as many messages as are remembered,
  // leaves the memory as it is (with a message repeated, it keeps a few messages more than one
  // conversation): what is remembered of a message is a pure function of its bytes.
  MessageList::Known& known = s_->prepared_inputs;
  if (known.size() == messages.inputs_.size() &&
      std::all_of(messages.inputs_.begin(), messages.inputs_.end(),
                  [&known](const ContentId& id) { return known.count(id) != 0; })) {
    return;
  }
  MessageList::Known next;
  next.reserve(messages.prepared_.size());
  for (size_t i = 0; i < messages.prepared_.size(); ++i)
    next.emplace(messages.inputs_[i], messages.prepared_[i]);
  s_->prepared_inputs = std::move(next);
}

// --- Reading recorded messages back ---

HResult<std::vector<json::Value>> restored_messages(SessionState& s) {
  if (s.aborted) return err(aborted_error());
  std::vector<json::Value> out;
  out.reserve(s.current_messages.size());
  for (const ContentId& id : s.current_messages) {
    auto it = s.events.find(id);
    if (it == s.events.end()) return err(integrity("restored message is not admitted"));
    auto message = load_json_material(s, it->second.payload.payload);
    if (!message.ok()) return err(std::move(message).error());
    out.push_back(std::move(message).value());
  }
  return out;
}

}  // namespace zirm::session
