/*
 * Builds a TaskReply from a caller's parts: an empty model id is refused, and empty_diff is
 * derived from the diff by is_blank.
 */
#include "acp/task_reply.h"

#include <utility>

#include "common/utf8.h"

namespace zirm::acp {

// Stops at the first character that is not white space: a diff is rarely blank.
bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = decode_utf8_char(text, i, &cp);
    // A byte that does not decode (length 0) makes the text not blank; empty text skips the loop
    // and is blank.
    if (len == 0 || !is_unicode_white_space(cp)) return false;
    i += len;
  }
  return true;
}

Result<TaskReply, AcpError> make_task_reply(std::string model_id, std::string content,
                                            std::string diff, bool diff_applied,
                                            std::optional<std::string> emission_shape) {
  if (model_id.empty())
    return err(AcpError{"TaskReply.model_id is mandatory and must not be empty"});
  TaskReply reply;
  // Derived before diff is moved into the reply, which would leave diff moved-from.
  reply.empty_diff = is_blank(diff);
  reply.model_id = std::move(model_id);
  reply.content = std::move(content);
  reply.diff = std::move(diff);
  reply.diff_applied = diff_applied;
  reply.emission_shape = std::move(emission_shape);
  return reply;
}

}  // namespace zirm::acp
