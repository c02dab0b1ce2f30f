/*
 * Checks that a copy taken before any add sees every later add, in order and with duplicates kept,
 * and that a separately constructed registry starts empty.
 */
#include "inference/backend_registry.h"

#include <gtest/gtest.h>

#include "common/os_fault_test_support.h"

namespace zirm::inference {
namespace {

TEST(BackendRegistry, CopiesShareOneListInRegistrationOrder) {
  zirm::testing::FaultyOs no_env;
  // make_backend is handed a fault-injecting OS with an empty environment rather than the
  // process's own.
  no_env.env = zirm::testing::Environment{};
  auto vllm = make_backend(no_env, BackendKind::Vllm, "http://127.0.0.1:1", "m", std::nullopt);
  auto ollama = make_backend(no_env, BackendKind::Ollama, "http://127.0.0.1:1", "m", std::nullopt);
  ASSERT_TRUE(vllm.ok() && ollama.ok());
  BackendRegistry registry;
  const BackendRegistry copy = registry;
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_TRUE(copy.names().empty());
  registry.add(vllm.value());
  registry.add(ollama.value());
  // The same record added twice is listed twice, since add does not check for duplicates.
  registry.add(vllm.value());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"vllm-local", "ollama-local", "vllm-local"}));
  // A registry of its own shares nothing.
  EXPECT_EQ(BackendRegistry().size(), 0u);
}

}  // namespace
}  // namespace zirm::inference
