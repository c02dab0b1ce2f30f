// The ACP settings of one worker session, as the worker hands them over: the library keeps them
// and gives them back, checking nothing and acting on none of them.
#ifndef ZIRM_ACP_ACP_SESSION_H_
#define ZIRM_ACP_ACP_SESSION_H_

#include <optional>
#include <string>

namespace zirm::acp {

struct AcpSession {
  std::string workspace_path;  // file-system bytes, not necessarily UTF-8
  bool coder_enabled = false;
  std::optional<std::string> model_override;
};

}  // namespace zirm::acp

#endif  // ZIRM_ACP_ACP_SESSION_H_
