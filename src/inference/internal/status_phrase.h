// HTTP status codes in the words of the IANA status code registry. The exchanges write a status
// from this table, never with the phrase a server sent, so that the retry policy can read the
// code back out of an error text.
#ifndef ZIRM_INFERENCE_INTERNAL_STATUS_PHRASE_H_
#define ZIRM_INFERENCE_INTERNAL_STATUS_PHRASE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zirm::inference {

// The registered reason phrase of `code`, or the empty view when the code has none (unassigned
// and "(Unused)" codes included).
std::string_view reason_phrase(uint32_t code);
// "503 Service Unavailable"; a code without a phrase: "599 <unknown status code>".
std::string status_text(uint32_t code);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_STATUS_PHRASE_H_
