#include "config/core_error.h"

#include <gtest/gtest.h>

namespace zirm::config {
namespace {

TEST(CoreError, EachKindShowsItsText) {
  CoreError tier{CoreError::Kind::NoBackendForTier, Tier::Review, "", {}};
  EXPECT_EQ(tier.display(), "no backend supports tier Review");
  EXPECT_EQ((CoreError{CoreError::Kind::Backend, Tier::Fast, "x", {}}).display(), "backend error: x");
  EXPECT_EQ(CoreError::config("bad").display(), "config error: bad");
  EXPECT_EQ(CoreError::io(2).display(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ((CoreError{CoreError::Kind::Json, Tier::Fast, "eof", {}}).display(), "json error: eof");
  struct Case {
    DgxError error;
    const char* text;
  } cases[] = {
      {{DgxError::Kind::NoNodes}, "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>"},
      {{DgxError::Kind::NoActiveNode, 3}, "no active DGX node selected (3 configured) — set [dgx].active_node in your config"},
      {{DgxError::Kind::NodeNotFound, 0, "spark"}, "DGX node spark not found in config"},
      {{DgxError::Kind::NodeMissingEndpoint, 0, "spark", DgxNodeBackend::OllamaLb},
       "DGX node spark has no ollama_lb endpoint set"},
      {{DgxError::Kind::NoActiveModel}, "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>"},
      {{DgxError::Kind::NodeMissingSshHost, 0, "spark"},
       "DGX node spark has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST"},
  };
  for (const Case& c : cases) {
    CoreError e{CoreError::Kind::Dgx, Tier::Fast, "", c.error};
    EXPECT_EQ(e.display(), c.text);
  }
}

}  // namespace
}  // namespace zirm::config
