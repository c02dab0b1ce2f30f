// Settings for running a worker program over the evaluation cases, kept for the Python caller:
// nothing in the native core reads them. A plain value that owns its texts.
#ifndef ZIRM_EVAL_RUNNER_CONFIG_H_
#define ZIRM_EVAL_RUNNER_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>

namespace zirm::eval {

struct RunnerConfig {
  std::string worker_bin;  // a path: file-system bytes
  std::optional<std::string> mock_endpoint;
  std::optional<std::string> model_override;
  uint64_t timeout_ms = 60000;
  bool coder_mode = false;
};

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_RUNNER_CONFIG_H_
