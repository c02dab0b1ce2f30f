// The one failure value of the inference backends: a chain of links, the outermost first, each
// with its own display text and a kind by which the exchanges recognise it, and the facts of the
// outermost failure (the status a server answered, what the transport did) from which the retry
// policy decides. Python sees the outermost text alone. Every text the backends produce is made by
// one of the functions below, so the wording lives in one place.
//
// Secrets: no function here takes an API key or an endpoint's user-info into its text; the outside
// material a text carries (a client's error, a server's body, the quote of a provider error) is
// passed through `Secrets::scrub` by the caller that holds the secrets (see exchange.h).
#ifndef ZIRM_INFERENCE_INFERENCE_ERROR_H_
#define ZIRM_INFERENCE_INFERENCE_ERROR_H_

#include <cstdint>
#include <optional>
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
  InternalFault,          // a fault no input explains (Python: TaskFault inside a task)
  ClientInitFailed,       // the HTTP library could not be initialised (Python: InternalFault)
};

// What the transport made of an exchange, as the client observed it.
enum class Transport : uint8_t {
  Delivered,   // the exchange went through, or the transport played no part in the failure
  Failed,      // connecting, sending or receiving failed: the path or the server may recover
  TimedOut,    // a deadline of the exchange ran out
  OutOfLocal,  // this process lacked a resource for the exchange (descriptors, memory)
};

// The facts of a failure beside its words. Decisions (whether to retry) read these and never the
// texts, which quote servers and clients.
struct ErrorFacts {
  std::optional<uint32_t> status;  // the HTTP status the server answered (or a stream reported)
  Transport transport = Transport::Delivered;
  int os_error = 0;  // the errno behind an OutOfLocal failure, else 0

  static ErrorFacts answered(std::optional<uint32_t> status) { return {status}; }
  static ErrorFacts of_transport(Transport transport) { return {std::nullopt, transport}; }
  static ErrorFacts out_of_local(int os_error) {
    return {std::nullopt, Transport::OutOfLocal, os_error};
  }
};

struct ErrorLink {
  ErrorKind kind = ErrorKind::Plain;
  std::string text;
  // Where the text starts quoting a server (to its end), not yet scrubbed; npos when it quotes
  // nothing or has been scrubbed.
  size_t quoted_from = std::string::npos;
};

struct InferenceError {
  // Outermost first; never empty.
  std::vector<ErrorLink> chain;
  // The facts of the outermost failure.
  ErrorFacts facts;

  const std::string& display() const { return chain.front().text; }
  ErrorKind kind() const { return chain.front().kind; }
  bool has_kind(ErrorKind k) const;
  // This error as the cause of a new outermost plain link with `text` and `facts`.
  InferenceError wrapped(std::string text, ErrorFacts facts) &&;

  static InferenceError plain(std::string text, ErrorFacts facts = {});
  static InferenceError of_kind(ErrorKind kind, std::string text, ErrorFacts facts = {});
  // `text` whose part from `quoted_from` on is what a server sent (see ErrorLink::quoted_from).
  static InferenceError quoting(ErrorKind kind, std::string text, size_t quoted_from,
                                ErrorFacts facts = {});
  // "stream changed {field} at data frame {frame} ({old_len}-byte value became {new_len}-byte
  // value)"
  static InferenceError identity_changed(std::string_view field, uint64_t frame, uint64_t old_len,
                                         uint64_t new_len);
  static InferenceError stream_cut();  // "OpenAI stream ended before [DONE]"
  // InternalFault "internal fault in an inference task: {what}" ("unknown exception" for an empty
  // or absent `what`): a fault caught inside a task.
  static InferenceError task_fault(const char* what);
};

template <class T>
using IResult = Result<T, InferenceError>;

// True when some link is a ProviderError or an ObservedProviderError.
bool is_provider_error(const InferenceError& e);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INFERENCE_ERROR_H_
