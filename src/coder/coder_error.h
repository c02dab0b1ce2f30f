// The one failure value of the coder's prompt builder: a kind and a text, whose display text is
// what reaches the caller ("workspace error: {text}" or "io: {text}").
#ifndef ZIRM_CODER_CODER_ERROR_H_
#define ZIRM_CODER_CODER_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zirm::coder {

struct CoderError {
  enum class Kind : uint8_t { Workspace, Io };
  Kind kind;
  std::string text;

  std::string display() const;

  // A directory that could not be opened: "read_dir {dir}: {reason}".
  static CoderError read_dir(std::string_view dir, std::string_view reason);
  // A file that could not be read: "read {path}: {reason}".
  static CoderError read(std::string_view path, std::string_view reason);
  // A directory whose entries could not be read.
  static CoderError io(std::string_view reason);
};

template <class T>
using CResult = Result<T, CoderError>;

}  // namespace zirm::coder

#endif  // ZIRM_CODER_CODER_ERROR_H_
