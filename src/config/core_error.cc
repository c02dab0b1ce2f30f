#include "config/core_error.h"

#include "common/os.h"
#include "common/text.h"
#include "config/tier.h"

namespace zirm::config {

std::string DgxError::display() const {
  switch (kind) {
    case Kind::NoNodes:
      return "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>";
    case Kind::NoActiveNode:
      return "no active DGX node selected (" + u64_text(configured) +
             " configured) — set [dgx].active_node in your config";
    case Kind::NodeNotFound:
      return "DGX node " + node + " not found in config";
    case Kind::NodeMissingEndpoint:
      return "DGX node " + node + " has no " + std::string(kDgxNodeBackendNames[static_cast<size_t>(backend)]) +
             " endpoint set";
    case Kind::NoActiveModel:
      return "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>";
    case Kind::NodeMissingSshHost:
      return "DGX node " + node + " has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST";
  }
  return {};
}

CoreError CoreError::io(int code) { return io_text(os_error_text(code)); }

std::string CoreError::display() const {
  switch (kind) {
    case Kind::NoBackendForTier: return "no backend supports tier " + std::string(tier_variant_name(tier));
    case Kind::Backend: return "backend error: " + message;
    case Kind::Config: return "config error: " + message;
    case Kind::Dgx: return dgx.display();
    case Kind::Io: return "io error: " + message;
    case Kind::Json: return "json error: " + message;
  }
  return {};
}

}  // namespace zirm::config
