// Requests: recording a request body as a projection and a committed body, and replaying it
// byte for byte.
#include <cstring>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "composition/composition.h"
#include "journal/record_io.h"
#include "journal/record_table.h"
#include "render/render.h"
#include "session/internal/recording.h"
#include "session/session.h"

namespace zirm::session {

namespace kinds = journal::kinds;

namespace {

struct RendererChoice {
  std::string_view format;
  std::string_view renderer;
  std::string_view field;
};

constexpr RendererChoice kRenderers[] = {
    {"openai", render::kOpenAiMessagesRenderer, "messages"},
    {"anthropic", render::kAnthropicMessagesRenderer, "messages"},
    {"responses", render::kResponsesMessagesRenderer, "input"},
};

// A memory store keeps the body it is sent, and every message: a message it does not hold yet is
// given the body's slice of its bytes to be kept as, where the body shows it unchanged, so that the
// list's text it was read into (as large as the body, for a long first request) can go.
void rehome_unstored(const store::SessionStore& store, std::vector<PreparedMessage>& prepared,
                     const render::Body& layout, const SharedBytes& body) {
  std::vector<std::string_view> texts;
  texts.reserve(prepared.size());
  for (const PreparedMessage& p : prepared) texts.push_back(p.bytes());
  const std::vector<size_t> at = layout.offsets_of(texts);
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (at[i] == std::string_view::npos || store.holds_source(prepared[i].identity())) continue;
    prepared[i].text.rehome(body.slice(at[i], texts[i].size()));
  }
}

HResult<RequestReceipt> record_request_binding(SessionState& s, const json::Value& body,
                                               std::string_view format, std::string_view field,
                                               MessageList& messages,
                                               std::vector<PreparedMessage>& prepared,
                                               std::string_view renderer) {
  ZIRM_TRY(check_provider_format(s, format));
  if (body.kind() != json::Value::Kind::Object) return err(integrity("request must be an object"));
  json::Value request_template = body;
  request_template.as_object().insert_or_assign(std::string(field), json::Value(json::Array{}));
  // Render before anything is admitted or appended. The verifier renders the recorded projection
  // again, so a body the renderer refuses would otherwise be refused only after its projection
  // record was journaled, aborting the run over a request the host can simply correct. The
  // recorded entries carry exactly the rendered messages' bytes, so these are also the bytes the
  // verifier and replay reproduce (and compare against the commitment).
  SharedBytes rendered;
  std::vector<journal::Entry> entries;
  if (const journal::Decision* bound = bound_composition(s)) {
    // The accepted composition fixes the context: the request must send exactly its view's
    // messages, and is rendered from them as stored, as the verifier renders it.
    if (!bound->after) return err(integrity("accepted view absent"));
    ZIRM_ASSIGN_OR_RETURN(journal::Projection view, admit_composed_event(s, *bound->after));
    ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> composed,
                          load_entry_messages(s.store, view.entries));
    ZIRM_ASSIGN_OR_RETURN(const std::vector<json::Value>* values, messages.all_values());
    if (composed != *values) return err(request_differs_from_composition());
    ZIRM_ASSIGN_OR_RETURN(
        std::string body_text,
        render::render_template(renderer, field, request_template, std::move(composed)));
    rendered = SharedBytes(std::move(body_text));
    entries = std::move(view.entries);
  } else {
    std::vector<render::MessageText> texts;
    texts.reserve(prepared.size());
    for (const PreparedMessage& p : prepared) texts.push_back({p.bytes(), p.role == "system"});
    ZIRM_ASSIGN_OR_RETURN(render::Body layout,
                          render::lay_out_texts(renderer, field, request_template, texts,
                                                [&](size_t i) { return messages.take_value(i); }));
    rendered = SharedBytes(layout.write());
    if (!s.store.is_directory()) rehome_unstored(s.store, prepared, layout, rendered);
    ZIRM_ASSIGN_OR_RETURN(entries, session_transcript(s, prepared));
  }
  ZIRM_TRY(check_semantic_pins(s, entries));
  ZIRM_ASSIGN_OR_RETURN(ContentId template_id, s.store.retain_raw(json::to_text(request_template)));
  journal::Projection projection{render::kProjectionSchema, std::string(renderer),
                                 std::string(field), template_id, std::move(entries)};
  ZIRM_ASSIGN_OR_RETURN(ContentId projection_id, journal::store_projection(s.store, projection));
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> composition,
                        check_request_matches_composition(s, projection_id));
  // Retained before the projection is appended: the verifier renders the stored projection again
  // and the request's check needs the body it committed to.
  const codec::Identified retained = codec::Identified::identify(std::move(rendered));
  const ContentId& commitment = retained.id();
  ZIRM_TRY(s.store.retain_raw_shared(retained));
  ZIRM_TRY(append_record(s, kinds::ProjectionRecorded{projection_id}));
  journal::RequestRecord record{std::move(composition), projection_id, commitment,
                                std::string(format)};
  ZIRM_ASSIGN_OR_RETURN(ContentId request_id, journal::store_request_record(s.store, record));
  ZIRM_TRY(append_record(s, kinds::RequestRecorded{request_id}));
  return RequestReceipt{retained.bytes(), request_id, projection_id};
}

}  // namespace

HResult<RequestReceipt> Session::record_request(const json::Value& body, std::string_view format) {
  if (body.kind() != json::Value::Kind::Object) return err(integrity("request must be an object"));
  std::string_view field = format == "responses" ? "input" : "messages";
  auto member = body.as_object().find(field);
  std::vector<json::Value> messages;
  if (member != body.as_object().end() && member->second.kind() == json::Value::Kind::String) {
    json::Object message;
    message.emplace("content", member->second);
    message.emplace("role", json::Value(std::string("user")));
    messages.emplace_back(std::move(message));
  } else if (member != body.as_object().end() &&
             member->second.kind() == json::Value::Kind::Array) {
    messages = member->second.as_array();
  } else {
    return err(integrity("request has no message input"));
  }
  MessageList list(std::move(messages));
  return record_request_binding(*s_, body, format, field, list, list.prepared_,
                                render::kJsonMessagesRenderer);
}

HResult<RequestReceipt> Session::record_rendered_request(const json::Value& body,
                                                         std::string_view format,
                                                         MessageList messages) {
  for (const RendererChoice& c : kRenderers) {
    if (c.format == format) {
      auto receipt = record_request_binding(*s_, body, format, c.field, messages,
                                            messages.prepared_, c.renderer);
      // Once the messages stand where the store keeps them.
      remember(messages);
      return receipt;
    }
  }
  remember(messages);
  return err(integrity("unsupported provider renderer"));
}

HResult<std::string> Session::replay(const ContentId& request) const {
  SessionState& s = *s_;
  if (s.recorded_requests.count(request) == 0)
    return err(HarnessError::access("request is outside this session"));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord record, stored_request(s, request));
  return check_dispatch_commitment(s.store, record);
}

Result<ReceiptJson, CommonError> ReceiptJson::of(const RequestReceipt& receipt) {
  const json::EscapedSize body = json::escaped_size(receipt.bytes());
  if (!body.ascii) {
    if (auto bad = check_utf8(receipt.bytes())) return err(*bad);
  }
  std::string tail = ",\"id\":";
  codec::append_quoted_cid_text(receipt.id, tail);
  tail += ",\"projection\":";
  codec::append_quoted_cid_text(receipt.projection, tail);
  tail += "}";
  return ReceiptJson(receipt, body, std::move(tail));
}

void ReceiptJson::write(char* out) const {
  std::memcpy(out, kHead.data(), kHead.size());
  json::write_escaped_exact(receipt_->bytes(), body_form_.bytes, out + kHead.size());
  std::memcpy(out + kHead.size() + body_form_.bytes, tail_.data(), tail_.size());
}

}  // namespace zirm::session
