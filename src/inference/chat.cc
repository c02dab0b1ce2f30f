/*
 * Maps each backend kind to its name, error label and chat path, and joins an endpoint to a path.
 */
#include "inference/chat.h"

namespace zirm::inference {

namespace {

constexpr KindInfo kKinds[] = {
    {"ollama-local", "Ollama", "/api/chat"},
    {"vllm-local", "vLLM", "/v1/chat/completions"},
};

}  // namespace

// Indexed by the enum's value, so kKinds must list the kinds in BackendKind's order: Ollama, then
// Vllm.
const KindInfo& kind_info(BackendKind kind) { return kKinds[static_cast<size_t>(kind)]; }

std::string endpoint_url(std::string_view endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  url += path;
  return url;
}

}  // namespace zirm::inference
