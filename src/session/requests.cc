// Requests: recording a request body as a projection and a committed body, and replaying it
// byte for byte.
#include <algorithm>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "common/parallel.h"
#include "journal/record_io.h"
#include "journal/record_table.h"
#include "render/render.h"
#include "session/session.h"
#include "session/state.h"

namespace zirm::session {

namespace kinds = journal::kinds;

namespace {

HarnessError integrity(std::string_view m) { return HarnessError::integrity(std::string(m)); }

constexpr std::string_view kCompositionContextFormat = "composition-context-v1";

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

HResult<RequestReceipt> record_request_binding(SessionState& s, const json::Value& body, std::string_view format,
                                               std::string_view field, std::vector<json::Value> messages,
                                               std::vector<PreparedMessage> prepared, std::string_view renderer,
                                               const BodyFormSink* form) {
  if (s.provider_format && format != kCompositionContextFormat && format != *s.provider_format) {
    return err(HarnessError::access("provider format changed within the session"));
  }
  if (body.kind() != json::Value::Kind::Object) return err(integrity("request must be an object"));
  json::Value request_template = body;
  request_template.as_object().insert_or_assign(std::string(field), json::Value(json::Array{}));
  // The prepared texts stay until the body laid out over them has been written.
  auto kept = std::make_shared<std::vector<PreparedMessage>>(std::move(prepared));
  const std::vector<PreparedMessage>& messages_prepared = *kept;
  std::vector<std::string_view> texts;
  texts.reserve(messages_prepared.size());
  for (const PreparedMessage& p : messages_prepared) texts.push_back(*p.text);
  // The projection names the transcript's entries. The helper that foresees them (as it
  // identifies the admissions ahead of their storing) encodes, checks and identifies it meanwhile;
  // it is stored as foreseen when the entries turn out to be those.
  const std::string template_text = json::to_text(request_template);
  const ContentId template_id = codec::raw_cid_of(template_text);
  struct Foreseen {
    journal::Projection projection;
    codec::Block block;
  };
  std::optional<Foreseen> foreseen;
  const EntriesForeseen foresee = [&](std::vector<journal::Entry> entries) {
    journal::Projection projection{render::kProjectionSchema, std::string(renderer), std::string(field), template_id,
                                   std::move(entries)};
    auto bytes = journal::to_canonical(projection);
    if (!bytes.ok()) return;
    auto block = codec::canonical_block(std::move(bytes).value());
    if (block.ok()) foreseen.emplace(Foreseen{std::move(projection), std::move(block).value()});
  };
  // Planned now, so that the helpers draft the admissions while the body is rendered; planning
  // changes nothing a refused rendering would have to undo.
  PlannedTranscript plan = plan_transcript(s, messages_prepared, foresee);
  // Render before anything is admitted or appended. The verifier renders the recorded projection
  // again, so a body the renderer refuses would otherwise be refused only after its projection
  // record was journaled, aborting the run over a request the host can simply correct. The
  // recorded entries carry exactly these messages' bytes, so these are also the bytes the
  // verifier and replay reproduce (and compare against the commitment).
  ZIRM_ASSIGN_OR_RETURN(render::BodyLayout layout,
                        render::lay_out_template(renderer, field, request_template, std::move(messages), texts));
  // A long conversation's parsed and prepared messages are thousands of allocations, made on
  // other threads and needed no more once the request is recorded: they are freed on a helper
  // then, rather than here before it is.
  struct Spent {
    std::shared_ptr<std::vector<json::Value>> messages;
    std::shared_ptr<std::vector<PreparedMessage>> prepared;
    ~Spent() {
      if (messages->size() >= kFreeAsideFrom) free_detached(std::move(messages), std::move(prepared));
    }
  } spent{std::make_shared<std::vector<json::Value>>(layout.take_messages()), std::move(kept)};
  std::string rendered;
  ContentId commitment;
  auto join_and_hash = [&] {
    rendered = layout.write();
    commitment = codec::raw_cid_of(rendered);
  };
  bool form_written = false;
  std::optional<HResult<std::vector<journal::Entry>>> transcribed;
  {
    // Nothing about a long body depends on the journal: it is joined, hashed and (when the caller
    // asks) written in its string form on other threads while its messages are journaled here.
    constexpr size_t kAsideFrom = 256 * 1024;
    Background background;
    if (layout.size() >= kAsideFrom) {
      background.start(join_and_hash);
      if (form != nullptr) {
        // The journaling and the joining keep two threads busy; the form is written by a thread
        // for every 128 KiB or so, but by three at most, which leaves the other helpers to the
        // drafting that the journaling waits on.
        const size_t spare = worker_count() - std::min<size_t>(worker_count(), 2);
        const size_t parts =
            std::clamp<size_t>(layout.size() / (128 * 1024), 1, std::clamp<size_t>(spare, 1, 3));
        // Every message's form was sized when it was prepared; only the glue between them is
        // sized here.
        std::vector<json::EscapedSize> sizes;
        sizes.reserve(layout.pieces().size());
        for (size_t i = 0; i < layout.pieces().size(); ++i) {
          const size_t origin = layout.origins()[i];
          sizes.push_back(origin == render::BodyLayout::kOwnPiece ? json::escaped_size(layout.pieces()[i])
                                                                  : messages_prepared[origin].form);
        }
        auto split =
            std::make_shared<json::EscapeSplit>(json::split_escape_between(layout.pieces(), sizes, parts));
        if (char* out = (*form)(split->size.bytes, split->size.ascii)) {
          background.start([&layout, split, out] { json::write_escaped_split(layout.pieces(), *split, out); });
          form_written = true;
        }
      }
    } else {
      join_and_hash();
    }
    transcribed.emplace(session_transcript(s, messages_prepared, std::move(plan)));
    background.wait();
  }
  ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries, std::move(*transcribed));
  ZIRM_TRY(s.store.retain_raw_hashed(template_id, template_text));
  journal::Projection projection{render::kProjectionSchema, std::string(renderer), std::string(field), template_id,
                                 std::move(entries)};
  ContentId projection_id;
  if (foreseen && foreseen->projection == projection) {
    projection_id = foreseen->block.id;
    if (auto inserted = s.store.insert(std::move(foreseen->block)); !inserted.ok()) {
      return err(HarnessError::from_store(inserted.error()));
    }
  } else {
    ZIRM_ASSIGN_OR_RETURN(projection_id, journal::store_projection(s.store, projection));
  }
  // Retained before the projection is appended so that the verifier, which must see the body the
  // projection renders to, can take this rendering instead of making it again.
  ZIRM_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> retained, retain_material(s, commitment, std::move(rendered)));
  // No composition is ever bound in this session (its verifier accepts no composition record),
  // so the request carries none.
  s.live.rendering.emplace(SessionState::LiveHints::Rendering{projection_id, std::move(projection), commitment});
  ZIRM_TRY(append_record(s, kinds::ProjectionRecorded{projection_id}));
  journal::RequestRecord record{std::nullopt, projection_id, commitment, std::string(format)};
  ZIRM_ASSIGN_OR_RETURN(ContentId request_id, journal::store_request_record(s.store, record));
  ZIRM_TRY(append_record(s, kinds::RequestRecorded{request_id}));
  return RequestReceipt{std::move(retained), request_id, projection_id, form_written};
}

}  // namespace

HResult<std::string> check_dispatch_commitment(store::SessionStore& store, const journal::RequestRecord& request) {
  if (request.composition) {
    // Proving a composed request means re-checking its whole composition chain, which this
    // session does not hold; it has accepted no composition, so the request cannot rest on one.
    return err(integrity("request names a refused or different composition"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::Projection projection, journal::decode_canonical_projection(store, request.projection));
  ZIRM_ASSIGN_OR_RETURN(std::string rendered, render::render_request(projection, store, [&] {
                          return load_selected_spans(store, projection.entries);
                        }));
  ZIRM_TRY(check_commitment(request, codec::raw_cid_of(rendered)));
  // The retained body must be there; equal identifiers make it these very bytes.
  ZIRM_TRY(store.load_source(request.commitment));
  return rendered;
}

HStatus check_commitment(const journal::RequestRecord& request, const ContentId& body) {
  // `body` is a raw identifier, so equality also holds the commitment to that profile.
  if (request.commitment != body) return err(integrity("request replay differs from dispatch commitment"));
  return Unit{};
}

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
  } else if (member != body.as_object().end() && member->second.kind() == json::Value::Kind::Array) {
    messages = member->second.as_array();
  } else {
    return err(integrity("request has no message input"));
  }
  std::vector<PreparedMessage> prepared = prepare_messages(messages);
  return record_request_binding(*s_, body, format, field, std::move(messages), std::move(prepared),
                                render::kJsonMessagesRenderer, nullptr);
}

HResult<RequestReceipt> Session::record_rendered_request(const json::Value& body, std::string_view format,
                                                         MessageList messages, const BodyFormSink* form) {
  for (const RendererChoice& c : kRenderers) {
    if (c.format == format) {
      return record_request_binding(*s_, body, format, c.field, std::move(messages.values_),
                                    std::move(messages.prepared_), c.renderer, form);
    }
  }
  return err(integrity("unsupported provider renderer"));
}

HResult<std::string> Session::replay(const ContentId& request) const {
  SessionState& s = *s_;
  if (s.recorded_requests.count(request) == 0) return err(HarnessError::access("request is outside this session"));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord record, journal::decode_canonical_request_record(s.store, request));
  return check_dispatch_commitment(s.store, record);
}

}  // namespace zirm::session
