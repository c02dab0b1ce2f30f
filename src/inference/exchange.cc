/*
 * Builds the secret scrubber and the error texts of the chat and model-listing exchanges, and
 * turns a finished transfer into a reply or an error. A Secrets is built from a backend's endpoint
 * and API key. finish_attempt, list_models_status and scrubbed pass server-supplied text through
 * its scrub, while callers scrub client errors before handing them in. The deadline helpers are
 * plain arithmetic that the caller's read loop applies before each wait.
 */
#include "inference/exchange.h"

#include <algorithm>

#include "codec/multibase.h"
#include "common/os.h"
#include "common/text.h"
#include "common/utf8.h"
#include "inference/internal/ollama.h"
#include "inference/internal/reply.h"
#include "inference/internal/status_phrase.h"
#include "inference/internal/stream_response.h"
#include "inference/internal/url_host.h"
#include "json/json.h"

namespace zirm::inference {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Each link with the server's words it quotes scrubbed, and its own words as they were.
InferenceError scrubbed(InferenceError e, const Secrets& secrets) {
  // quoted_from marks where a link's quoted outside text begins. A link holding npos, or an offset
  // at or past its end, has nothing to scrub.
  for (ErrorLink& link : e.chain) {
    if (link.quoted_from >= link.text.size()) continue;
    link.text = link.text.substr(0, link.quoted_from) +
                secrets.scrub(std::string_view(link.text).substr(link.quoted_from));
    // Setting npos marks the link as done, so a later pass skips it at the check above.
    link.quoted_from = std::string::npos;
  }
  return e;
}

}  // namespace

Secrets::Secrets(std::string_view endpoint, std::optional<std::string_view> api_key) {
  std::string_view info = endpoint_userinfo(endpoint);
  std::vector<std::string> all;
  // The API key is scrubbed whole, whatever the endpoint holds.
  if (api_key) all.emplace_back(*api_key);
  if (!info.empty()) {
    // The user-info whole and its password; a name alone only when it is the whole user-info (a
    // token written as the name), so that a short user name does not blank every text it occurs in.
    size_t colon = info.find(':');
    std::string_view secret = colon == std::string_view::npos ? info : info.substr(colon + 1);
    all.emplace_back(info);
    all.emplace_back(secret);
    // The percent-decoded password is scrubbed as well as the written one, so a server that echoes
    // the decoded secret is also caught.
    all.push_back(percent_decode(secret));
    // The client sends the user-info as Basic credentials, the base64 of "name:password" decoded
    // ("name:" without a password), which a server may echo back.
    std::string_view name = info.substr(0, colon);
    std::string_view password = colon == std::string_view::npos ? "" : info.substr(colon + 1);
    // Two credential texts are encoded: one from the decoded name and password, one from the text
    // as written. For "u:p%40" these are "u:p@" and "u:p%40".
    for (const std::string& credentials : {percent_decode(name) + ":" + percent_decode(password),
                                           std::string(name) + ":" + std::string(password)}) {
      std::string encoded;
      codec::multibase::append_raw(codec::multibase::Base::Base64Pad, credentials, encoded);
      all.push_back(std::move(encoded));
    }
  }
  std::string shown = endpoint_without_userinfo(endpoint);
  // The whole endpoint maps to its form without user-info rather than to "[redacted]", so error
  // texts still show where the request went.
  if (shown != endpoint) patterns_.push_back({std::string(endpoint), std::move(shown)});
  for (std::string& s : all)
    if (!s.empty()) patterns_.push_back({std::move(s), std::string(kRedacted)});
  // Longest first, so that where several match at one place the longest wins, and no shorter
  // secret leaves a piece of a longer one behind.
  std::stable_sort(patterns_.begin(), patterns_.end(), [](const Pattern& a, const Pattern& b) {
    return a.from.size() > b.from.size();
  });
}

std::string Secrets::scrub(std::string_view text) const {
  // The next place each pattern matches at or after `at`; npos when it matches no more.
  std::vector<size_t> next(patterns_.size());
  // Each pattern is searched once up front. Later searches redo only those patterns a replacement
  // has overtaken, so each search moves forward through the text.
  for (size_t i = 0; i < patterns_.size(); ++i) next[i] = text.find(patterns_[i].from);
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t best = patterns_.size();
    for (size_t i = 0; i < patterns_.size(); ++i) {
      // The strict < keeps the lower index on a tie. That is the longer pattern, because the list
      // is sorted longest first.
      if (next[i] != std::string_view::npos && (best == patterns_.size() || next[i] < next[best]))
        best = i;
    }
    if (best == patterns_.size()) break;
    out.append(text.substr(at, next[best] - at));
    out += patterns_[best].to;
    at = next[best] + patterns_[best].from.size();
    // Matches that began inside the replaced span are dropped by searching again from its end.
    // Example: with "user:pw" and "pw" in "x user:pw y", the longer pattern wins at 2 and at
    // becomes 9. "pw", found at 7, is searched again from 9 and is gone, giving "x [redacted] y".
    for (size_t i = 0; i < patterns_.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < at)
        next[i] = text.find(patterns_[i].from, at);
    }
  }
  out.append(text.substr(at));
  return out;
}

// Ollama with detail "connection refused" gives "Ollama request failed: connection refused". The
// detail is not scrubbed here.
InferenceError request_failed(BackendKind kind, std::string_view detail, ErrorFacts facts) {
  std::string m(kind_info(kind).label);
  m += " request failed: ";
  m += detail;
  return InferenceError::plain(std::move(m), facts);
}

std::string no_connection_text(int os_error) {
  return "cannot open a connection: " + os_error_text(os_error);
}

InferenceError deadline_elapsed() {
  return InferenceError::plain("local inference request failed: deadline elapsed",
                               ErrorFacts::of_transport(Transport::TimedOut));
}

namespace {

// "{label} response {part} exceeds {max} bytes": a cap of ours, which no retry changes.
InferenceError too_large(std::string_view label, std::string_view part, uint64_t max) {
  std::string m(label);
  m += " response ";
  m += part;
  m += " exceeds ";
  append_u64(max, m);
  m += " bytes";
  return InferenceError::plain(std::move(m));
}

}  // namespace

InferenceError body_too_large(std::string_view label, uint64_t max) {
  return too_large(label, "body", max);
}

InferenceError head_too_large(std::string_view label, uint64_t max) {
  return too_large(label, "head", max);
}

std::string total_deadline_failure() {
  return "total read deadline elapsed (each chunk arrived within the " +
         u64_text(kIdleWindowSeconds) + "s idle window, but the stream never finished)";
}

std::string idle_deadline_failure() { return "deadline has elapsed"; }

uint64_t deadline_after(uint64_t start, uint64_t span) {
  // Saturates instead of wrapping: with start = 2^64 - 6 and span 10 the sum would overflow, so
  // the result is 2^64 - 1.
  return span > UINT64_MAX - start ? UINT64_MAX : start + span;
}

std::optional<uint64_t> next_chunk_wait(uint64_t now, uint64_t total_deadline,
                                        uint64_t idle_window) {
  // Example: at 100 s, with the total deadline at 150 s and a 120 s window, the wait is 50 s. At
  // or after 150 s there is no wait at all.
  if (now >= total_deadline) return std::nullopt;
  uint64_t left = total_deadline - now;
  return left < idle_window ? left : idle_window;
}

IResult<ChatReply> finish_attempt(BackendKind kind, std::string_view model, uint32_t status,
                                  std::string_view body,
                                  const std::optional<std::string>& read_failure,
                                  const Secrets& secrets) {
  std::string_view label = kind_info(kind).label;
  // Any status outside 200 to 299 fails here without parsing the body. The body is decoded lossily
  // as UTF-8 and scrubbed. The read failure is appended as given, since the caller has already
  // scrubbed it.
  if (status < 200 || status > 299) {
    std::string m(label);
    m += " returned ";
    m += status_text(status);
    m += ": ";
    std::string shown;
    append_utf8_lossy(body, shown);
    m += secrets.scrub(shown);
    if (read_failure) {
      m += "; response body read failure: ";
      m += *read_failure;
    }
    return err(InferenceError::plain(std::move(m), ErrorFacts::answered(status)));
  }
  // Ollama's body is a stream folded to its terminal object, and any other kind is read as a vLLM
  // completion. Both build the reply with the record's model.
  IResult<ChatReply> reply = [&]() -> IResult<ChatReply> {
    if (kind == BackendKind::Ollama) {
      ZIRM_ASSIGN_OR_RETURN(json::Value terminal, fold_ollama_stream(body));
      return ollama_reply(terminal, model);
    }
    ZIRM_ASSIGN_OR_RETURN(json::Value completion, decode_response(body).completion);
    return completion_reply(completion, model);
  }();
  // Without a read failure, a parse or provider error has only its quoted words scrubbed before it
  // is returned.
  if (!read_failure) {
    if (!reply.ok()) return err(scrubbed(std::move(reply).error(), secrets));
    return reply;
  }
  // With a read failure, only a provider error survives, as the cause. Its status carries into the
  // wrapper's facts.
  if (!reply.ok() && is_provider_error(reply.error())) {
    // The provider's own status stays a fact of the whole failure, as its text stays in the text.
    InferenceError cause = scrubbed(std::move(reply).error(), secrets);
    std::string m(label);
    m += " response: ";
    m += cause.display();
    m += "; response body read failure: ";
    m += *read_failure;
    ErrorFacts facts = ErrorFacts::answered(cause.facts.status);
    return err(std::move(cause).wrapped(std::move(m), facts));
  }
  // Every other outcome after a read failure, including a reply that parsed, is discarded and
  // reported as a failed transport.
  std::string m(label);
  m += " request failed reading response: ";
  m += *read_failure;
  return err(InferenceError::plain(std::move(m), ErrorFacts::of_transport(Transport::Failed)));
}

std::string vllm_request_body(std::string_view model, const ChatRequest& request) {
  json::Object body;
  // max_tokens appears in the body only when the request sets it, widened to an unsigned 64-bit
  // number.
  if (request.max_tokens) body.emplace("max_tokens", json::Value(uint64_t{*request.max_tokens}));
  body.emplace("messages", json::Value(request_messages(request)));
  body.emplace("model", json::Value(std::string(model)));
  body.emplace("stream", json::Value(true));
  json::Object options;
  // Together with "stream": true, this asks the server to report token usage within the stream.
  options.emplace("include_usage", json::Value(true));
  body.emplace("stream_options", json::Value(std::move(options)));
  return json::to_text(json::Value(std::move(body)));
}

InferenceError list_models_request_failed(std::string_view detail, ErrorFacts facts) {
  return InferenceError::plain("vLLM list_models request failed: " + std::string(detail), facts);
}

InferenceError list_models_status(uint32_t status, std::string_view body_text,
                                  const Secrets& secrets) {
  // As for a chat attempt, the body is decoded lossily and scrubbed, and the status is kept among
  // the facts.
  std::string m = "vLLM list_models returned " + status_text(status) + ": ";
  std::string shown;
  append_utf8_lossy(body_text, shown);
  m += secrets.scrub(shown);
  return InferenceError::plain(std::move(m), ErrorFacts::answered(status));
}

IResult<std::vector<std::string>> parse_model_list(std::string_view body) {
  auto parsed = json::parse_bytes(body);
  // A body that is not JSON fails with the JSON reader's own display text.
  if (!parsed.ok()) return err(InferenceError::plain(parsed.error().display()));
  const json::Value* data = member(parsed.value(), "data");
  if (data == nullptr || data->kind() != json::Value::Kind::Array) {
    return err(InferenceError::plain("vLLM list_models response missing 'data' array"));
  }
  std::vector<std::string> ids;
  for (const json::Value& entry : data->as_array()) {
    const json::Value* id = member(entry, "id");
    // Entries without a text "id" are skipped silently, so the list can be shorter than "data". An
    // empty "data" gives an empty list.
    if (id != nullptr && id->kind() == json::Value::Kind::String) ids.push_back(id->as_string());
  }
  return ids;
}

}  // namespace zirm::inference
