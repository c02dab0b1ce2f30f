// The one failure value of the inference backends: a chain of links, the outermost first, each
// with its own display text and a kind by which the retry policy and the exchanges recognise it.
// Python sees the outermost text alone. Every text the backends produce is made by one of the
// functions below, so the wording lives in one place.
//
// Secrets: no function here takes an API key or an endpoint's user-info into its text; texts that
// carry outside material (a client's error, a server's body) are passed through `Secrets::scrub`
// by the caller that holds the secrets (see exchange.h).
#ifndef ZIRM_INFERENCE_INFERENCE_ERROR_H_
#define ZIRM_INFERENCE_INFERENCE_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zirm::inference {

enum class ErrorKind : uint8_t {
  Plain,
  ProviderError,          // a failure an OpenAI stream (or JSON body) reports
  ObservedProviderError,  // an "error" record of an Ollama stream
  IdentityChanged,        // the response ID or model changed between data frames
  StreamCut,              // the event stream ended before [DONE]
  Unsupported,            // a stream shape this system does not accept
  InvalidArgument,        // a caller's argument refused before anything starts (Python: ValueError)
  InternalFault,          // the HTTP library failed in a way no input explains
};

struct ErrorLink {
  ErrorKind kind = ErrorKind::Plain;
  std::string text;
};

struct InferenceError {
  // Outermost first; never empty.
  std::vector<ErrorLink> chain;

  const std::string& display() const { return chain.front().text; }
  ErrorKind kind() const { return chain.front().kind; }
  bool has_kind(ErrorKind k) const;
  // This error as the cause of a new outermost plain link with `text`.
  InferenceError wrapped(std::string text) &&;

  static InferenceError plain(std::string text);
  static InferenceError of_kind(ErrorKind kind, std::string text);
  // "stream changed {field} at data frame {frame} ({old_len}-byte value became {new_len}-byte
  // value)"
  static InferenceError identity_changed(std::string_view field, uint64_t frame, uint64_t old_len,
                                         uint64_t new_len);
  static InferenceError stream_cut();  // "OpenAI stream ended before [DONE]"
};

template <class T>
using IResult = Result<T, InferenceError>;

// True when some link is a ProviderError or an ObservedProviderError.
bool is_provider_error(const InferenceError& e);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INFERENCE_ERROR_H_
