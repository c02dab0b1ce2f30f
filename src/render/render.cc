/*
 * Renders a provider request body from a request template and a message list. Each renderer name
 * selects a FormatRule that fixes the template field the messages fill, whether structured content
 * is refused, which top-level member receives the lifted system text, and which builder rebuilds
 * the list. Each public entry checks the schema, renderer and field first, then the template, and
 * only then builds and lays out. The layout is a Body of pieces. A message passed through
 * unchanged is a view of the caller's already written text, and everything else is text the Body
 * owns, so the caller's texts must outlive the Body.
 */
#include "render/render.h"

#include <deque>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/prefault.h"
#include "journal/provider_messages.h"
#include "journal/records.h"
#include "render/internal/chat_builders.h"
#include "render/items.h"

namespace zirm::render {

using journal::HarnessError;
using journal::HResult;
using journal::HStatus;

namespace {

constexpr std::string_view kUnsupported = "unsupported projection renderer or schema";

// The run offset, offset+1, and so on for count entries; count 3 and offset 2 give {2,3,4}. These
// are unchanged_from entries that map each built message back to its input position.
std::vector<size_t> positions(size_t count, size_t offset) {
  std::vector<size_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = i + offset;
  return out;
}

// Nothing is rebuilt, so output i is input i unchanged.
HResult<LiftedMessages> build_verbatim(std::vector<json::Value> messages) {
  size_t n = messages.size();
  return LiftedMessages{std::nullopt, std::move(messages), positions(n, 0)};
}
HResult<LiftedMessages> build_openai_chat(std::vector<json::Value> messages) {
  // Taken before the move, because `messages` is empty afterwards.
  const size_t given = messages.size();
  ZIRM_ASSIGN_OR_RETURN(auto built, render_openai_chat_messages(std::move(messages)));
  // Only a leading run of system messages is ever merged, into the first one; every later
  // message passes through as it was.
  std::vector<size_t> unchanged_from = positions(built.size(), given - built.size());
  // With 5 inputs of which 3 are leading system messages, built has 3 entries and positions(3, 2)
  // gives {2,3,4}. Entry 0 would name input 2, the last system message, but holds the merged one,
  // so it is marked rebuilt. When nothing merged the sizes match and the offset is 0.
  if (built.size() != given) unchanged_from[0] = kRebuilt;
  return LiftedMessages{std::nullopt, std::move(built), std::move(unchanged_from)};
}
HResult<LiftedMessages> build_responses(std::vector<json::Value> messages) {
  return render_responses_input(std::move(messages));
}

// The builders over texts, for formats that pass messages through: nothing is read but what is
// rebuilt, and a passed-through message stands as a null placeholder that the layout replaces by
// its text.
HResult<LiftedMessages> texts_verbatim(std::span<const MessageText> messages, ReadMessage) {
  // Every message is a null placeholder pointing at its own input position; `read` is never
  // called.
  return LiftedMessages{std::nullopt, std::vector<json::Value>(messages.size()),
                        positions(messages.size(), 0)};
}
HResult<LiftedMessages> texts_openai_chat(std::span<const MessageText> messages, ReadMessage read) {
  // The run is found from each MessageText's system flag alone, so no message is parsed to check
  // the order.
  ZIRM_ASSIGN_OR_RETURN(
      size_t n, openai_system_run(messages.size(), [&](size_t i) { return messages[i].system; }));
  // With at most one leading system message nothing merges, and no message is read at all.
  if (n <= 1) return texts_verbatim(messages, read);
  std::vector<json::Value> leading;
  leading.reserve(n);
  // Only the leading run is parsed; a read failure returns before anything is built.
  for (size_t i = 0; i < n; ++i) {
    ZIRM_ASSIGN_OR_RETURN(json::Value m, read(i));
    leading.push_back(std::move(m));
  }
  ZIRM_ASSIGN_OR_RETURN(json::Value merged, openai_merged_system(std::move(leading)));
  // With 6 inputs and n = 3, built is 4 and positions(4, 2) gives {2,3,4,5}. Entries 1 to 3 stay
  // null placeholders for inputs 3 to 5, and entry 0 takes the merged message, marked rebuilt.
  const size_t built = messages.size() - (n - 1);
  LiftedMessages out{std::nullopt, std::vector<json::Value>(built), positions(built, n - 1)};
  out.messages[0] = std::move(merged);
  out.unchanged_from[0] = kRebuilt;
  return out;
}

// Everything that distinguishes one format from another; the rendering steps themselves are
// shared.
struct FormatRule {
  // The name find_format matches against; the first entry with an equal name wins.
  std::string_view renderer;
  std::string_view required_field;  // empty: either message member
  // The integrity error when `field` differs from required_field.
  std::string_view wrong_field_error;
  bool canonical_text_only;  // structured content is refused rather than flattened
  // Set from the builder's text or removed; empty: the builder lifts nothing and a "system" or
  // "instructions" member of the template stays as the template has it.
  std::string_view lifted_member;
  // Builds from parsed message values; used by every format when messages are not given as texts.
  HResult<LiftedMessages> (*build)(std::vector<json::Value>);
  // The same builder over texts, for a format that passes messages through; null: every message
  // is read and given to `build`.
  HResult<LiftedMessages> (*build_texts)(std::span<const MessageText>, ReadMessage);
};

// Only OpenAI chat and the JSON renderer have text builders. Anthropic also refuses structured
// content, so on the text path its messages are all parsed anyway.
constexpr FormatRule kFormats[] = {
    {kOpenAiMessagesRenderer, "messages", "OpenAI chat rendering requires messages", false, "",
     build_openai_chat, texts_openai_chat},
    {kAnthropicMessagesRenderer, "messages", "Anthropic rendering requires messages", true,
     "system", render_anthropic_messages, nullptr},
    {kResponsesMessagesRenderer, "input", "Responses rendering requires input", false,
     "instructions", build_responses, nullptr},
    {kJsonMessagesRenderer, "", "", false, "", build_verbatim, texts_verbatim},
};

const FormatRule* find_format(std::string_view renderer) {
  for (const FormatRule& rule : kFormats) {
    if (rule.renderer == renderer) return &rule;
  }
  return nullptr;
}

// The schema must equal kProjectionSchema, the renderer must be known, and the field must be
// "messages" or "input". Each failure gives the same error; whether the field suits the format is
// checked later.
HResult<const FormatRule*> checked_format(uint32_t schema, std::string_view renderer,
                                          std::string_view field) {
  const FormatRule* rule = find_format(renderer);
  if (schema != kProjectionSchema || rule == nullptr || (field != "messages" && field != "input")) {
    return err(HarnessError::integrity(std::string(kUnsupported)));
  }
  return rule;
}

// The body as json::to_text would write the template with `messages` under `field`, laid out as
// pieces: a message passed through unchanged is a view of its already written text, everything
// else is written into the layout's own text.
Body lay_out_body(const json::Object& body, std::string_view field, const LiftedMessages& built,
                  std::span<const std::string_view> written) {
  Body layout;
  std::string text = "{";
  // Owned text is flushed as its own piece before each view is added, so the pieces keep the
  // body's byte order.
  auto flush = [&] {
    if (!text.empty()) layout.add_own(std::move(text));
    text.clear();
  };
  bool first = true;
  for (const auto& [key, member] : body) {
    if (!first) text.push_back(',');
    first = false;
    json::write_escaped_str(key, text);
    text.push_back(':');
    if (key != field) {
      json::write_value(member, text);
      continue;
    }
    text.push_back('[');
    for (size_t i = 0; i < built.messages.size(); ++i) {
      if (i > 0) text.push_back(',');
      // A missing unchanged_from entry counts as rebuilt, so an empty vector writes every message
      // out.
      size_t from = i < built.unchanged_from.size() ? built.unchanged_from[i] : kRebuilt;
      // kRebuilt is the largest size_t and an empty `written` matches nothing, so either case
      // writes the built value. For from {kRebuilt,2,3}, the pieces are: own "...[merged,", view
      // 2, own ",", view 3, and own "]...}".
      if (from < written.size()) {
        flush();
        layout.add_view(written[from]);
      } else {
        json::write_value(built.messages[i], text);
      }
    }
    text.push_back(']');
  }
  text.push_back('}');
  // Always non-empty here, since "}" was just pushed.
  flush();
  return layout;
}

// Declared ahead because both render_checked functions call it.
Body lay_out_built(const FormatRule& rule, std::string_view field, json::Value request_template,
                   LiftedMessages built, std::span<const std::string_view> written);

// The steps after the template and the messages are known to be sound.
HResult<Body> render_checked(const FormatRule& rule, std::string_view field,
                             json::Value request_template, std::vector<json::Value> messages,
                             std::span<const std::string_view> written) {
  // A `written` that does not line up one-to-one with the messages is dropped, and every message
  // is then written from its value.
  if (written.size() != messages.size()) written = {};
  if (!rule.required_field.empty() && field != rule.required_field) {
    return err(HarnessError::integrity(std::string(rule.wrong_field_error)));
  }
  // Checked before building, so this format's builder never sees structured content.
  if (rule.canonical_text_only && journal::any_structured_content(messages)) {
    return err(
        HarnessError::integrity("Anthropic source rendering requires canonical text messages; use "
                                "the native request path for "
                                "structured content"));
  }
  ZIRM_ASSIGN_OR_RETURN(LiftedMessages built, rule.build(std::move(messages)));
  return lay_out_built(rule, field, std::move(request_template), std::move(built), written);
}

// render_checked for messages given as texts.
HResult<Body> render_checked_texts(const FormatRule& rule, std::string_view field,
                                   json::Value request_template,
                                   std::span<const MessageText> messages, ReadMessage read) {
  // Views of each message's text, kept so that messages passed through unchanged are copied as
  // text even on the parsing path.
  std::vector<std::string_view> written;
  written.reserve(messages.size());
  for (const MessageText& m : messages) written.push_back(m.text);
  // Without a text builder, or when structured content must be refused, every message is parsed,
  // because the refusal check needs values.
  if (rule.build_texts == nullptr || rule.canonical_text_only) {
    std::vector<json::Value> values;
    values.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      ZIRM_ASSIGN_OR_RETURN(json::Value m, read(i));
      values.push_back(std::move(m));
    }
    return render_checked(rule, field, std::move(request_template), std::move(values), written);
  }
  // The same per-format field check render_checked makes, repeated because this path skips it.
  if (!rule.required_field.empty() && field != rule.required_field) {
    return err(HarnessError::integrity(std::string(rule.wrong_field_error)));
  }
  ZIRM_ASSIGN_OR_RETURN(LiftedMessages built, rule.build_texts(messages, read));
  return lay_out_built(rule, field, std::move(request_template), std::move(built), written);
}

// The body of a built message list: the lifted member set or removed, the messages laid out.
Body lay_out_built(const FormatRule& rule, std::string_view field, json::Value request_template,
                   LiftedMessages built, std::span<const std::string_view> written) {
  // Every caller has passed check_request_template, so the template is an object.
  json::Object& body = request_template.as_object();
  if (!rule.lifted_member.empty()) {
    // A present text, even empty, is set; an absent one erases any template member of that name.
    if (built.text.has_value()) {
      body.insert_or_assign(std::string(rule.lifted_member), json::Value(std::move(*built.text)));
    } else if (auto stale = body.find(rule.lifted_member); stale != body.end()) {
      // A template's own system text would contradict the conversation it is rendered with.
      body.erase(stale);
    }
  }
  // The template's own member under `field` is [], so the messages take its place in key order.
  body.insert_or_assign(std::string(field), json::Value(json::Array{}));
  return lay_out_body(body, field, built, written);
}

}  // namespace

HStatus check_request_template(const json::Value& request_template, std::string_view field) {
  if (request_template.kind() != json::Value::Kind::Object) {
    return err(HarnessError::integrity("request template is not an object"));
  }
  const json::Object& o = request_template.as_object();
  // The field must exist, be an array, and be empty, or the template is refused.
  auto slot = o.find(field);
  // A template that already carries messages would mix them with the projected ones.
  if (slot == o.end() || slot->second.kind() != json::Value::Kind::Array ||
      !slot->second.as_array().empty()) {
    return err(HarnessError::integrity("request template must contain an empty message array"));
  }
  return Unit{};
}

HStatus check_render_target(uint32_t schema, std::string_view renderer, std::string_view field) {
  // Only the check matters here; the rule found is discarded.
  ZIRM_TRY(checked_format(schema, renderer, field));
  return Unit{};
}

HResult<std::string> render_template(std::string_view renderer, std::string_view field,
                                     json::Value request_template,
                                     std::vector<json::Value> messages,
                                     std::span<const std::string_view> written) {
  // The target is checked before the template, so an unsupported renderer or field reports that
  // error first.
  ZIRM_ASSIGN_OR_RETURN(const FormatRule* rule, checked_format(kProjectionSchema, renderer, field));
  ZIRM_TRY(check_request_template(request_template, field));
  ZIRM_ASSIGN_OR_RETURN(Body out, render_checked(*rule, field, std::move(request_template),
                                                 std::move(messages), written));
  return out.write();
}

HResult<Body> lay_out_texts(std::string_view renderer, std::string_view field,
                            json::Value request_template, std::span<const MessageText> messages,
                            ReadMessage read) {
  ZIRM_ASSIGN_OR_RETURN(const FormatRule* rule, checked_format(kProjectionSchema, renderer, field));
  ZIRM_TRY(check_request_template(request_template, field));
  return render_checked_texts(*rule, field, std::move(request_template), messages, read);
}

HResult<std::string> render_texts(std::string_view renderer, std::string_view field,
                                  json::Value request_template,
                                  std::span<const MessageText> messages, ReadMessage read) {
  ZIRM_ASSIGN_OR_RETURN(
      Body out, lay_out_texts(renderer, field, std::move(request_template), messages, read));
  return out.write();
}

namespace {

// A recorded projection's format and template, checked in the order render_request promises.
struct LoadedTemplate {
  // Points into kFormats, so it stays valid for the program's life.
  const FormatRule* rule;
  json::Value request_template;
};
// The format is checked before the template is loaded, so an unsupported target fails without
// loading. The template is then loaded, parsed and checked for its empty message array.
HResult<LoadedTemplate> load_template_of(const journal::Projection& projection,
                                         LoadMaterial load_template) {
  ZIRM_ASSIGN_OR_RETURN(const FormatRule* rule,
                        checked_format(projection.schema, projection.renderer, projection.field));
  ZIRM_ASSIGN_OR_RETURN(auto bytes_held, load_template(projection.template_id));
  // bytes_held owns the loaded bytes, and this view is used only while it lives.
  const std::string_view bytes = *bytes_held;
  auto request_template = json::parse_bytes(bytes);
  // A parse failure becomes a harness error carrying the JSON error.
  if (!request_template.ok()) return err(HarnessError::from_json(request_template.error()));
  ZIRM_TRY(check_request_template(request_template.value(), projection.field));
  return LoadedTemplate{rule, std::move(request_template).value()};
}

}  // namespace

HResult<std::string> render_request(const journal::Projection& projection,
                                    LoadMaterial load_template, ResolveEntries resolve_entries) {
  // The template is loaded and checked before resolve_entries runs, so a bad target or template
  // fails without resolving any entries.
  ZIRM_ASSIGN_OR_RETURN(LoadedTemplate loaded, load_template_of(projection, load_template));
  ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> messages, resolve_entries());
  ZIRM_ASSIGN_OR_RETURN(
      Body out, render_checked(*loaded.rule, projection.field, std::move(loaded.request_template),
                               std::move(messages), {}));
  return out.write();
}

HResult<Body> lay_out_request_texts(const journal::Projection& projection,
                                    LoadMaterial load_template, ResolveTexts resolve_texts,
                                    ReadMessage read) {
  ZIRM_ASSIGN_OR_RETURN(LoadedTemplate loaded, load_template_of(projection, load_template));
  // Texts are resolved only after the template passes, as in render_request.
  ZIRM_ASSIGN_OR_RETURN(std::vector<MessageText> messages, resolve_texts());
  return render_checked_texts(*loaded.rule, projection.field, std::move(loaded.request_template),
                              messages, read);
}

// The piece is a view of the copy held in own_, not of the argument.
void Body::add_own(std::string text) {
  own_.push_back(std::move(text));
  add_view(own_.back());
}

void Body::add_view(std::string_view text) {
  pieces_.push_back(text);
  // size_ sums every piece's length, so write reserves exactly the body's size.
  size_ += text.size();
}

std::string Body::write() const {
  std::string out;
  out.reserve(size_);
  // The reserved bytes are prefaulted before the appends fill them.
  prefault_for_writing(out.data(), size_);
  for (std::string_view piece : pieces_) out.append(piece);
  return out;
}

// For each text, the body offset of a piece that is a view of that exact text, matched by start
// address and length rather than content, else npos. With a 6-byte first piece followed by a view
// of texts[1], out[1] is 6.
std::vector<size_t> Body::offsets_of(std::span<const std::string_view> texts) const {
  std::vector<size_t> out(texts.size(), std::string_view::npos);
  std::unordered_map<const char*, size_t> by_start;
  by_start.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Empty texts are skipped, since their address cannot identify them. On duplicate addresses,
    // emplace keeps the first index.
    if (!texts[i].empty()) by_start.emplace(texts[i].data(), i);
  }
  size_t at = 0;
  for (std::string_view piece : pieces_) {
    auto it = piece.empty() ? by_start.end() : by_start.find(piece.data());
    if (it != by_start.end() && texts[it->second].size() == piece.size()) out[it->second] = at;
    at += piece.size();
  }
  return out;
}

bool Body::equals(std::string_view bytes) const {
  // A length mismatch fails at once; otherwise each piece is compared in order, without joining
  // the pieces first.
  if (bytes.size() != size_) return false;
  for (std::string_view piece : pieces_) {
    if (bytes.substr(0, piece.size()) != piece) return false;
    bytes.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace zirm::render
