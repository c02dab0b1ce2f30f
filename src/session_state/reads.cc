// The reads every layer over a session's state builds on.
#include "session_state/reads.h"

#include "journal/record_io.h"
#include "render/items.h"
#include "render/render.h"

namespace zirm::session_state {

// A pointer into the event map, valid only while the map is not rehashed or the entry erased.
const EventNode* indexed(const SessionState& s, const ContentId& id) {
  auto it = s.events.find(id);
  return it == s.events.end() ? nullptr : &it->second;
}

HResult<const EventNode*> projected_event(const SessionState& s, const ContentId& id) {
  const EventNode* node = indexed(s, id);
  if (node == nullptr) return err(integrity("projection names unadmitted event"));
  return node;
}

// For material of 10 bytes, span {2,5} yields 3 bytes, while {4,11} or {5,2} fails; checking end
// against the size first keeps substr from throwing.
HResult<std::string_view> selected_span(std::string_view material, frame::Span span) {
  if (span.end < span.start || span.end > material.size())
    return err(integrity("selected span is absent"));
  return material.substr(span.start, span.end - span.start);
}

HStatus check_recorded_role(const journal::Entry& entry, std::string_view role) {
  if (role != entry.role) return err(integrity("recorded role differs from selected material"));
  return Unit{};
}

// The abort check comes first, so an aborted session reports the storage failure rather than an
// incomplete batch.
HStatus ensure_tool_batch_complete(const SessionState& s) {
  if (s.aborted) return err(aborted_error());
  // Open slots are always the tail of the invocation order (see first_open_slot).
  if (s.first_open_slot < s.invocation_order.size()) {
    return err(integrity(
        "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation"));
  }
  return Unit{};
}

// Returned by value, so a caller's checks see a snapshot that later appends to the table do not
// change.
HResult<ToolInvocation> admitted_invocation(const SessionState& s, const ContentId& id) {
  if (s.aborted) return err(aborted_error());
  auto it = s.invocations.find(id);
  if (it == s.invocations.end()) return err(integrity("tool invocation is not admitted"));
  return it->second;
}

// A root enters the cache only after both its decode and its content load succeed, so a failed
// read is retried on the next call. The loaded bytes are discarded; the load serves only as the
// check.
HResult<const frame::RootEvent*> read_root(SessionState& s, const ContentId& id) {
  auto it = s.roots_read.find(id);
  if (it == s.roots_read.end()) {
    ZIRM_ASSIGN_OR_RETURN(frame::RootEvent decoded, journal::decode_canonical_root(s.store, id));
    ZIRM_TRY(load_material(s, decoded.content));
    it = s.roots_read.try_emplace(id, std::move(decoded)).first;
  }
  return &it->second;
}

// A one-entry cache: reading a different identifier replaces the held projection, which
// invalidates any pointer handed out earlier.
HResult<const journal::Projection*> stored_projection(SessionState& s, const ContentId& id) {
  if (!s.projection_read || s.projection_read->first != id) {
    ZIRM_ASSIGN_OR_RETURN(journal::Projection read,
                          journal::decode_canonical_projection(s.store, id));
    s.projection_read.emplace(id, std::move(read));
  }
  return &s.projection_read->second;
}

// Shares the one-entry caching scheme, but returns a copy, so the caller's value outlives the next
// read.
HResult<journal::RequestRecord> stored_request(SessionState& s, const ContentId& id) {
  if (!s.request_read || s.request_read->first != id) {
    ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord read,
                          journal::decode_canonical_request_record(s.store, id));
    s.request_read.emplace(id, std::move(read));
  }
  return s.request_read->second;
}

// Material already in verified_spans is returned without touching the store.
HResult<SharedBytes> load_material(SessionState& s, const ContentId& id) {
  if (const SharedBytes* known = s.verified_spans.material(id)) return *known;
  return s.store.load_source(id);
}

HResult<json::Value> parse_json_material(std::string_view bytes) {
  auto value = json::parse_bytes(bytes);
  if (!value.ok()) return err(HarnessError::from_json(value.error()));
  return std::move(value).value();
}

HResult<json::Value> load_json_material(SessionState& s, const ContentId& id) {
  ZIRM_ASSIGN_OR_RETURN(SharedBytes bytes, load_material(s, id));
  return parse_json_material(*bytes);
}

// Whole-message reads, unlike load_selected_spans below, which narrows to the span and checks the
// role.
HResult<std::vector<json::Value>> load_entry_messages(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (const journal::Entry& e : entries) {
    ZIRM_ASSIGN_OR_RETURN(SharedBytes bytes, store.load_source(e.source));
    ZIRM_ASSIGN_OR_RETURN(json::Value message, parse_json_material(*bytes));
    out.push_back(std::move(message));
  }
  return out;
}

HResult<std::vector<json::Value>> load_selected_spans(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (const journal::Entry& e : entries) {
    ZIRM_ASSIGN_OR_RETURN(auto material, store.load_source(e.source));
    ZIRM_ASSIGN_OR_RETURN(std::string_view selected, selected_span(*material, e.span));
    // The role is checked only after the span parses, so a malformed span fails with a JSON error
    // rather than a role mismatch.
    auto value = json::parse_bytes(selected);
    if (!value.ok()) return err(HarnessError::from_json(value.error()));
    ZIRM_TRY(check_recorded_role(e, render::item_role(value.value())));
    out.push_back(std::move(value).value());
  }
  return out;
}

HResult<std::string> render_projection(store::SessionStore& store,
                                       const journal::Projection& projection) {
  // The renderer receives the loader and a callable that produces the messages, so it decides
  // whether and when the span reads happen.
  auto load = [&](const ContentId& id) { return store.load_source(id); };
  return render::render_request(projection, load,
                                [&] { return load_selected_spans(store, projection.entries); });
}

}  // namespace zirm::session_state
