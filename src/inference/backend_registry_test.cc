#include "inference/backend_registry.h"

#include <gtest/gtest.h>

namespace zirm::inference {
namespace {

TEST(BackendRegistry, CopiesShareOneListInRegistrationOrder) {
  auto no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto vllm = make_backend(BackendKind::Vllm, "http://127.0.0.1:1", "m", std::nullopt, no_env);
  auto ollama = make_backend(BackendKind::Ollama, "http://127.0.0.1:1", "m", std::nullopt, no_env);
  ASSERT_TRUE(vllm.ok() && ollama.ok());
  BackendRegistry registry;
  const BackendRegistry copy = registry;
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_TRUE(copy.names().empty());
  registry.add(vllm.value());
  registry.add(ollama.value());
  registry.add(vllm.value());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"vllm-local", "ollama-local", "vllm-local"}));
  // A registry of its own shares nothing.
  EXPECT_EQ(BackendRegistry().size(), 0u);
}

}  // namespace
}  // namespace zirm::inference
