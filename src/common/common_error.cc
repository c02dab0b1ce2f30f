/*
 * Renders a CommonError as text. A UTF-8 failure gives its index, plus a length unless the input
 * ends inside a sequence. A durable step gives the step's name and the system's text.
 */
#include "common/common_error.h"

#include <string_view>

#include "common/os.h"
#include "common/text.h"

namespace zirm {

namespace {
// By Kind, from Write on.
constexpr std::string_view kStepNames[] = {"write", "sync", "close", "place", "sync directory"};
}  // namespace

std::string CommonError::display() const {
  std::string m;
  if (kind == Kind::InvalidUtf8) {
    if (error_len > 0) {
      m = "invalid utf-8 sequence of ";
      append_u64(error_len, m);
      m += " bytes from index ";
    } else {
      m = "incomplete utf-8 byte sequence from index ";
    }
    append_u64(valid_up_to, m);
    return m;
  }
  // The names are indexed from Write, so Write is 0 and SyncDir is 4. The array must follow the
  // enum's order.
  m = kStepNames[static_cast<size_t>(kind) - static_cast<size_t>(Kind::Write)];
  m += " failed: ";
  m += code == kWroteNothing ? std::string(kWroteNothingText) : os_error_text(-code);
  return m;
}

}  // namespace zirm
