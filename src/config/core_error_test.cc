/*
 * Checks the display text of CoreError kinds made by the factories, and how a reader's refusal
 * shows its key path and, once it has a span, a frame against the document.
 */
#include "config/core_error.h"

#include <gtest/gtest.h>

#include "config/machines.h"

namespace zirm::config {
namespace {

TEST(CoreError, EachKindShowsItsText) {
  using Kind = CoreError::Kind;
  struct Case {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::no_backend_for_tier(Tier::Review), "no backend supports tier Review"},
      {CoreError::of(Kind::Backend, "x"), "backend error: x"},
      {CoreError::config("bad"), "config error: bad"},
      {CoreError::io(2), "io error: No such file or directory (os error 2)"},
      {CoreError::of(Kind::Json, "eof"), "json error: eof"},
      {CoreError::dgx(Kind::DgxNoNodes),
       "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>"},
      {CoreError::dgx(Kind::DgxNoActiveNode, 3),
       "no active DGX node selected (3 configured) — set [dgx].active_node in your config"},
      {CoreError::dgx_node(Kind::DgxNodeNotFound, "spark"), "DGX node spark not found in config"},
      {CoreError::dgx_node(Kind::DgxNodeMissingEndpoint, "spark", DgxNodeBackend::OllamaLb),
       "DGX node spark has no ollama_lb endpoint set"},
      {CoreError::dgx(Kind::DgxNoActiveModel),
       "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>"},
      {CoreError::dgx_node(Kind::DgxNodeMissingSshHost, "spark"),
       "DGX node spark has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST"},
      {CoreError::missing_field("name"), "missing field `name`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// A reader's refusal shows its key path under the message; a framed one needs its span.
TEST(CoreError, AReadersRefusalShowsWhereItHappened) {
  CoreError e = CoreError::invalid_type("string \"x\"", "u64");
  // Innermost key first, as a reader reports on the way out.
  e.prefix("port");
  e.prefix("server");
  EXPECT_EQ(e.display(), "invalid type: string \"x\", expected u64\nin `server.port`");
  // Without a span, the text changes nothing.
  EXPECT_EQ(e.display("server = 1\n"), e.display());
  // Bytes 9 to 10 cover the "1" of "server = 1".
  e.span = toml::Span{9, 10};
  EXPECT_EQ(e.display("server = 1\n"),
            toml::frame_message("server = 1\n", toml::Span{9, 10}, e.message));
}

}  // namespace
}  // namespace zirm::config
