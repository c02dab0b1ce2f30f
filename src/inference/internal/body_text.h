// A response body read as text, in the character set the response names, as an error text shows
// it.
#ifndef ZIRM_INFERENCE_INTERNAL_BODY_TEXT_H_
#define ZIRM_INFERENCE_INTERNAL_BODY_TEXT_H_

#include <string>
#include <string_view>

namespace zirm::inference {

// `body` decoded into UTF-8. A leading byte-order mark (UTF-8, UTF-16LE or UTF-16BE) decides the
// encoding and is dropped; else the charset parameter of `content_type` (the response's
// Content-Type, empty when it had none) names it, else it is UTF-8. Labels are those of the WHATWG
// Encoding Standard for UTF-8, UTF-16 and windows-1252 (which "iso-8859-1", "latin1" and
// "us-ascii" name); any other label is looked up in the C library's converters, and one unknown
// there reads as UTF-8. Bytes that do not decode become U+FFFD.
std::string body_text(std::string_view body, std::string_view content_type);

// The charset parameter of a Content-Type value, unquoted and with its ASCII letters lower-cased;
// empty when there is none.
std::string charset_of(std::string_view content_type);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_BODY_TEXT_H_
