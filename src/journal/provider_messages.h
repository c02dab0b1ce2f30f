// Fixed answers about provider messages held as JSON values: the role of the harness's notice
// message, whether a message list may be rendered as an Anthropic request, and where the
// assistant's turn begins in a list of Responses items. None of them fails or changes its input.
#ifndef ZIRM_JOURNAL_PROVIDER_MESSAGES_H_
#define ZIRM_JOURNAL_PROVIDER_MESSAGES_H_

#include <cstddef>
#include <optional>
#include <vector>

#include "json/json.h"

namespace zirm::journal {

// The JSON string "user".
json::Value json_user_role();

// True when some element is an object whose member "content" exists and is neither a string nor
// null.
bool any_structured_content(const std::vector<json::Value>& messages);

// The position of the last item whose member "role" is the string "user" or whose member "type"
// is the string "function_call_output" (exact bytes); nothing when no item qualifies.
std::optional<size_t> rfind_user_or_call_output(const std::vector<json::Value>& items);

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_PROVIDER_MESSAGES_H_
