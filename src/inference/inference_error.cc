#include "inference/inference_error.h"

#include <algorithm>

#include "common/text.h"

namespace zirm::inference {

bool InferenceError::has_kind(ErrorKind k) const {
  return std::any_of(chain.begin(), chain.end(), [k](const ErrorLink& l) { return l.kind == k; });
}

InferenceError InferenceError::wrapped(std::string text, ErrorFacts outer) && {
  chain.insert(chain.begin(), ErrorLink{ErrorKind::Plain, std::move(text)});
  facts = outer;
  return std::move(*this);
}

InferenceError InferenceError::plain(std::string text, ErrorFacts facts) {
  return of_kind(ErrorKind::Plain, std::move(text), facts);
}

InferenceError InferenceError::of_kind(ErrorKind kind, std::string text, ErrorFacts facts) {
  return InferenceError{{ErrorLink{kind, std::move(text)}}, facts};
}

InferenceError InferenceError::quoting(ErrorKind kind, std::string text, size_t quoted_from,
                                       ErrorFacts facts) {
  InferenceError e = of_kind(kind, std::move(text), facts);
  e.chain.front().quoted_from = quoted_from;
  return e;
}

InferenceError InferenceError::identity_changed(std::string_view field, uint64_t frame,
                                                uint64_t old_len, uint64_t new_len) {
  std::string m = "stream changed ";
  m += field;
  m += " at data frame ";
  append_u64(frame, m);
  m += " (";
  append_u64(old_len, m);
  m += "-byte value became ";
  append_u64(new_len, m);
  m += "-byte value)";
  return of_kind(ErrorKind::IdentityChanged, std::move(m));
}

InferenceError InferenceError::stream_cut() {
  return of_kind(ErrorKind::StreamCut, "OpenAI stream ended before [DONE]");
}

InferenceError InferenceError::task_fault(const char* what) {
  return of_kind(ErrorKind::InternalFault,
                 std::string("internal fault in an inference task: ") +
                     (what != nullptr && *what != '\0' ? what : "unknown exception"));
}

bool is_provider_error(const InferenceError& e) {
  return e.has_kind(ErrorKind::ProviderError) || e.has_kind(ErrorKind::ObservedProviderError);
}

}  // namespace zirm::inference
