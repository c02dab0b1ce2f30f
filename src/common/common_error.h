// The one failure value of the common layer: text that is not UTF-8, and the step of a durable
// write that failed. Each subsystem above turns it into its own error with its own text; only
// the UTF-8 failure's text reaches Python as it stands.
#ifndef ZIRM_COMMON_COMMON_ERROR_H_
#define ZIRM_COMMON_COMMON_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zirm {

// The texts of the input and output layer's own failures, beside the system's (os_error_text):
// every subsystem that reports one shows it in these words.
inline constexpr std::string_view kNulInFileNameText = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kNotUtf8StreamText = "stream did not contain valid UTF-8";
inline constexpr std::string_view kWroteNothingText =
    "failed to write whole buffer";  // kWroteNothing

struct CommonError {
  enum class Kind : uint8_t {
    InvalidUtf8,  // `valid_up_to`, `error_len`
    // The steps of a durable write, in the order they run; `code` is the negated errno, or
    // kWroteNothing for a write that took no byte.
    Write,
    Sync,
    Close,
    Place,
    SyncDir,
  };
  Kind kind = Kind::InvalidUtf8;
  size_t valid_up_to = 0;  // length of the valid prefix
  size_t error_len = 0;    // length of the invalid sequence; 0 when the input ends inside one
  int code = 0;

  static CommonError invalid_utf8(size_t valid_up_to, size_t error_len) {
    return {Kind::InvalidUtf8, valid_up_to, error_len, 0};
  }
  // `step` is one of Write to SyncDir.
  static CommonError durable(Kind step, int code) { return {step, 0, 0, code}; }

  // InvalidUtf8: "invalid utf-8 sequence of {error_len} bytes from index {valid_up_to}", or
  // "incomplete utf-8 byte sequence from index {valid_up_to}" when the input ends inside a
  // sequence. A durable step: "{step} failed: {the system's text}", the step one of "write",
  // "sync", "close", "place" and "sync directory" ("write failed: failed to write whole buffer"
  // for a write that took no byte).
  std::string display() const;
};

}  // namespace zirm

#endif  // ZIRM_COMMON_COMMON_ERROR_H_
