// Provider request rendering: a request template (a JSON object whose message member is the empty
// array) and the resolved messages of a projection become the exact bytes of a provider request
// body. Four formats are accepted:
//
//   renderer                 message member        messages                         lifted member
//   "openai-messages-v1"     "messages"            leading system run merged        -
//   "anthropic-messages-v1"  "messages"            Anthropic turns of blocks        "system"
//   "responses-messages-v1"  "input"               Responses items                  "instructions"
//   "json-messages-v1"       "messages"/"input"    as they are                      -
//
// A lifted member is set to the builder's text as a JSON string, or removed from the body when the
// builder gives none; every other template member is copied unchanged. The body is compact JSON
// with the members of every object in ascending byte order of their keys, so the same inputs
// always give the same bytes, and re-rendering a recorded request reproduces it exactly.
//
// Everything here is a pure function of its arguments, safe on any thread for values no one is
// mutating; render_request also calls the functions it is given, on the calling thread. Failures
// are HarnessError values; nothing is rendered partially.
#ifndef ZIRM_RENDER_RENDER_H_
#define ZIRM_RENDER_RENDER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "common/function_ref.h"
#include "common/shared_bytes.h"
#include "journal/harness_error.h"
#include "json/json.h"

namespace zirm::journal {
struct Projection;
}

namespace zirm::render {

inline constexpr std::string_view kOpenAiMessagesRenderer = "openai-messages-v1";
inline constexpr std::string_view kAnthropicMessagesRenderer = "anthropic-messages-v1";
inline constexpr std::string_view kResponsesMessagesRenderer = "responses-messages-v1";
inline constexpr std::string_view kJsonMessagesRenderer = "json-messages-v1";
// The only projection schema a renderer reads.
inline constexpr uint32_t kProjectionSchema = 1;

// Integrity "unsupported projection renderer or schema" unless `schema` is 1, `renderer` is one of
// the four formats and `field` is "messages" or "input".
journal::HStatus check_render_target(uint32_t schema, std::string_view renderer,
                                     std::string_view field);

// Integrity "request template is not an object" unless the template is an object, and Integrity
// "request template must contain an empty message array" unless its member `field` is exactly [].
journal::HStatus check_request_template(const json::Value& request_template,
                                        std::string_view field);

// The body of `renderer` over an already parsed template and resolved messages: the target and
// template checks above, then the format's field rule and builder (Integrity "OpenAI chat
// rendering requires messages", "Anthropic rendering requires messages", "Responses rendering
// requires input"; Integrity "Anthropic source rendering requires canonical text messages; use the
// native request path for structured content"; the builders' Proposal errors). Lets a caller
// find out whether a request renders before it records anything. Arguments are taken by value so
// that moved-in messages are never copied. `written`, when given, holds json::to_text of each of
// `messages`: a message the format passes through unchanged is then copied from it instead of
// being written again (the bytes are the same either way).
journal::HResult<std::string> render_template(std::string_view renderer, std::string_view field,
                                              json::Value request_template,
                                              std::vector<json::Value> messages,
                                              std::span<const std::string_view> written = {});

// A message as render_texts takes it: its compact text (json::to_text of its value) and whether
// it is a system message (its "role" is the string "system"). The text must outlive the call.
struct MessageText {
  std::string_view text;
  bool system = false;
};
// The value of message `i`, for a format that rebuilds it; its failures pass through.
using ReadMessage = FunctionRef<journal::HResult<json::Value>(size_t i)>;

// render_template for messages given as their texts: the same bytes and the same failures. A
// format that passes messages through unchanged (OpenAI chat, JSON) reads only the messages it
// rebuilds; the others read every message through `read`.
journal::HResult<std::string> render_texts(std::string_view renderer, std::string_view field,
                                           json::Value request_template,
                                           std::span<const MessageText> messages, ReadMessage read);
class Body;
// render_texts left as its pieces: a message passed through unchanged is a view of its text.
journal::HResult<Body> lay_out_texts(std::string_view renderer, std::string_view field,
                                     json::Value request_template,
                                     std::span<const MessageText> messages, ReadMessage read);

// The verified bytes of the raw source material `id` names (for a session, its store's
// load_source); its failures pass through.
using LoadMaterial = FunctionRef<journal::HResult<SharedBytes>(const codec::ContentId& id)>;
// Resolves a projection's entries, in order, into their messages; its failures pass through.
using ResolveEntries = FunctionRef<journal::HResult<std::vector<json::Value>>()>;

// The body of a recorded projection: checks its schema, renderer and field before loading
// anything; loads the template material through `load_template` (its failures, such as "source
// absent" and "source substituted", pass through); reads it as one JSON value (else Integrity with
// the reader's message and position) and checks it as check_request_template does; only then
// calls `resolve_entries`; and renders as render_template does.
journal::HResult<std::string> render_request(const journal::Projection& projection,
                                             LoadMaterial load_template,
                                             ResolveEntries resolve_entries);

// A rendered body as the pieces that join to it: views of the message texts it was laid out over,
// which must outlive it, and text of its own. Moved, never copied.
class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  void add_own(std::string text);
  void add_view(std::string_view text);
  size_t size() const { return size_; }
  std::span<const std::string_view> pieces() const { return pieces_; }
  std::string write() const;
  // Whether the pieces join to exactly `bytes`.
  bool equals(std::string_view bytes) const;
  // Where each of `texts` stands in write()'s bytes when a piece is a view of that very text (the
  // same memory); npos for a text the body holds otherwise, or not at all.
  std::vector<size_t> offsets_of(std::span<const std::string_view> texts) const;

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::string> own_;  // a deque never moves what it holds, so the views stay put
  size_t size_ = 0;
};

// render_request for entries resolved as texts (`resolve_texts`, called where render_request calls
// `resolve_entries`), rendered as render_texts renders them and left as its pieces.
using ResolveTexts = FunctionRef<journal::HResult<std::vector<MessageText>>()>;
journal::HResult<Body> lay_out_request_texts(const journal::Projection& projection,
                                             LoadMaterial load_template, ResolveTexts resolve_texts,
                                             ReadMessage read);

}  // namespace zirm::render

#endif  // ZIRM_RENDER_RENDER_H_
