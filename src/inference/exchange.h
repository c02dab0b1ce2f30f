// The pure steps of one chat attempt and of the model listing, around the transfer itself: the
// request bodies, the error texts the exchanges write, and what an attempt makes of a status, a
// buffered body and a read failure. The transfer (send deadline, idle window, total deadline,
// body caps) belongs to the caller, which passes its outcome here.
#ifndef ZIRM_INFERENCE_EXCHANGE_H_
#define ZIRM_INFERENCE_EXCHANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/chat.h"
#include "inference/inference_error.h"

namespace zirm::inference {

// Decoded-body caps of the exchanges: a chat body, and everything else (listings, error bodies).
inline constexpr uint64_t kMaxChatBodyBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxSmallBodyBytes = uint64_t{8} << 20;
// The per-read idle window, in seconds, as the total-deadline text names it.
inline constexpr uint64_t kIdleWindowSeconds = 120;

// The clocks of one attempt, in nanoseconds of the monotonic clock: the response head must come
// within kTimeoutNanos of the attempt's start; each body chunk within the idle window of the last;
// the whole body within five times that of the head.
inline constexpr uint64_t kTimeoutNanos = kIdleWindowSeconds * 1'000'000'000;
inline constexpr uint64_t kTotalReadNanos = 5 * kTimeoutNanos;
// `start` + `span`, held at 2^64 - 1 instead of wrapping.
uint64_t deadline_after(uint64_t start, uint64_t span);
// Before each wait for a body chunk at `now`: none when the total deadline has passed (the read
// fails with total_deadline_failure()); else the longest wait, the idle window or what is left
// of the total, whichever is less. A wait that runs out fails the read with
// idle_deadline_failure().
std::optional<uint64_t> next_chunk_wait(uint64_t now, uint64_t total_deadline,
                                        uint64_t idle_window = kTimeoutNanos);

// What must never reach an error text: a backend's API key and its endpoint's user-info (whole,
// and its password or, without one, its name, as written and percent-decoded, and the base64 of the
// Basic credentials the client makes of it).
//
// Only outside material is scrubbed: a client's error, a server's body, a provider error's quote
// (ErrorLink::quoted_from). The system's own words are never searched, so a secret that happens
// to be one of them (a one-letter password, the word "returned") neither rewrites them nor shows
// itself by where a "[redacted]" lands.
class Secrets {
 public:
  Secrets(std::string_view endpoint, std::optional<std::string_view> api_key);
  // `text` with every secret replaced by "[redacted]", and the endpoint, wherever it appears
  // whole, by its form without user-info. One pass: at each place the longest match is replaced,
  // and what a replacement writes is never searched again.
  std::string scrub(std::string_view text) const;

 private:
  struct Pattern {
    std::string from;
    std::string to;
  };
  std::vector<Pattern> patterns_;  // longest first
};

// Error texts of the exchanges. Outside material in them (a body, a provider error's quote) is
// scrubbed here; a client's error is scrubbed by the caller, which alone knows whether a detail
// is the client's words or the system's own.
// "{label} request failed: {detail}": no response head came. `facts` say why (a transport that
// failed, by default).
InferenceError request_failed(BackendKind kind, std::string_view detail,
                              ErrorFacts facts = ErrorFacts::of_transport(Transport::Failed));
// The client error of a connection this process could not open for want of a resource:
// "cannot open a connection: {system text}"; `os_error` is the positive errno.
std::string no_connection_text(int os_error);
InferenceError deadline_elapsed();  // "local inference request failed: deadline elapsed"
// "{label} response body exceeds {max} bytes": the transfer stopped at the cap; never retried.
InferenceError body_too_large(std::string_view label, uint64_t max);
// "{label} response head exceeds {max} bytes", the same for the response head.
InferenceError head_too_large(std::string_view label, uint64_t max);
// The read failures of the body loop.
std::string
total_deadline_failure();  // "total read deadline elapsed (each chunk arrived within ...)"
std::string idle_deadline_failure();  // "deadline has elapsed"

// Steps after the body of a chat attempt: a status outside 2xx fails with "{label} returned
// {status}: {body}" (and "; response body read failure: {}" when the read failed), the status
// among its facts; a 2xx body is
// folded with the kind's fold and assembled into a reply, a read failure turning the outcome into
// "{label} response: ..." (keeping a provider error as cause) or "{label} request failed reading
// response: {}". `model` is the backend record's model. `read_failure` comes scrubbed already.
IResult<ChatReply> finish_attempt(BackendKind kind, std::string_view model, uint32_t status,
                                  std::string_view body,
                                  const std::optional<std::string>& read_failure,
                                  const Secrets& secrets);

// {"max_tokens"?:n,"messages":[..],"model":..,"stream":true,"stream_options":{"include_usage":true}}
std::string vllm_request_body(std::string_view model, const ChatRequest& request);

// The model listing's texts and its body. `body_text` is the body already decoded as text, and
// `detail` is scrubbed as for request_failed.
InferenceError list_models_request_failed(
    std::string_view detail, ErrorFacts facts = ErrorFacts::of_transport(Transport::Failed));
InferenceError list_models_status(uint32_t status, std::string_view body_text,
                                  const Secrets& secrets);
// The identifiers of "data"'s objects whose "id" is a text, in order; fails with the JSON reader's
// error, or "vLLM list_models response missing 'data' array".
IResult<std::vector<std::string>> parse_model_list(std::string_view body);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_EXCHANGE_H_
