/*
 * Tests for backend staging: choosing a backend, applying command-line overrides, loading drop-in
 * files from a directory, and finishing the staged list. Each test stages configs in order with
 * staged(), then calls apply_backend_overrides or load_backend_dropins, then reads the result from
 * finish_staged_backends. Seen routes diagnostics into g_seen for one test, so tests can assert
 * which messages appeared.
 */
#include "config/internal/staging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/diagnostics.h"
#include "common/os_fault_test_support.h"
#include "common/temp_dir_test_support.h"
#include "config/environment.h"

namespace zirm::config {
namespace {

using testing::put;
using testing::TempDir;

// collect takes no context, so messages go to this global, which each Seen clears when it is
// built.
std::vector<std::string> g_seen;
void collect(const Diagnostic& d) { g_seen.emplace_back(d.message); }

// Collects the backend diagnostics of one test.
struct Seen {
  // Clearing first means a test sees only its own messages; the sink that was installed before is
  // kept so it can be restored.
  Seen() {
    g_seen.clear();
    previous = set_diagnostic_sink(collect);
  }
  // Restoring the earlier sink stops later tests from writing into g_seen.
  ~Seen() { set_diagnostic_sink(previous); }
  // A substring match lets a test check one fragment of a message whatever text surrounds it.
  bool has(std::string_view part) const {
    for (const std::string& s : g_seen) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  DiagnosticSink previous;
};

// An endpoint-based backend limited to tier Fast; DestinationModeLeavesOnlyItsTarget relies on
// that tier list staying {Fast}.
BackendConfig http(std::string name, std::string endpoint,
                   std::optional<BackendKind> kind = std::nullopt) {
  BackendConfig b;
  b.name = std::move(name);
  b.endpoint = std::move(endpoint);
  b.kind = kind;
  b.tiers = {Tier::Fast};
  return b;
}

// A backend with only a model path: no endpoint and no kind.
BackendConfig embedded(std::string name, std::string path) {
  BackendConfig b;
  b.name = std::move(name);
  b.model_path = std::move(path);
  return b;
}

// The rows fix this precedence: ZIRM_PROVIDER, then default_backend, then an openai backend with
// an endpoint, then the first routable one. For example, `two` with nothing set selects index 1
// (b, the openai one).
TEST(Selection, FollowsTheSharedPrecedence) {
  const std::vector<BackendConfig> two = {http("a", "http://a", BackendKind::Ollama),
                                          http("b", "http://b", BackendKind::Openai)};
  const std::vector<BackendConfig> path_first = {embedded("e", "/m.gguf"),
                                                 http("o", "", BackendKind::Ollama)};
  struct Row {
    const char* name;
    const std::vector<BackendConfig>* list;
    const char* env;
    std::optional<std::string> default_backend;
    BackendSelection want;
  } rows[] = {
      {"openai with endpoint preferred", &two, nullptr, std::nullopt, Selected{1}},
      {"first routable", &path_first, nullptr, std::nullopt, Selected{0}},
      {"default_backend names one", &two, nullptr, "a", Selected{0}},
      {"ZIRM_PROVIDER wins over default_backend", &two, "b", "a", Selected{1}},
      {"a provider's name is unknown", &two, "prov", "a", UnknownName{"prov"}},
      {"named but unroutable", &path_first, "o", std::nullopt, SelectedUnroutable{"o"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets an empty fake environment, so the real process's ZIRM_PROVIDER cannot leak
    // into the expectation.
    testing::FaultyOs os;
    os.env = testing::Environment{};
    if (r.env) (*os.env)["ZIRM_PROVIDER"] = r.env;
    const OsEnvironmentScope environment(os);
    BackendSelection got = select_backend(*r.list, r.default_backend);
    // The alternative is compared first; only Selected has its index checked, so the names inside
    // UnknownName and SelectedUnroutable go unchecked.
    ASSERT_EQ(got.index(), r.want.index());
    if (auto* s = std::get_if<Selected>(&got))
      EXPECT_EQ(s->index, std::get<Selected>(r.want).index);
  }
  // A single backend with an empty endpoint is not routable, so nothing is.
  EXPECT_TRUE(
      std::holds_alternative<NothingRoutable>(select_backend({http("o", "")}, std::nullopt)));
}

BackendStaging staged(std::vector<BackendConfig> list) {
  BackendStaging s;
  for (auto& b : list) stage_backend(s, std::move(b));
  return s;
}

// Each message must start with its row's text, because rfind(prefix, 0) == 0 is a prefix test. A
// model of only spaces counts as empty.
TEST(Overrides, RefusalsNameTheFlags) {
  // Builds an overrides value by running one setter on a default BackendOverrides.
  auto o = [](auto f) {
    BackendOverrides x;
    f(x);
    return x;
  };
  struct Row {
    BackendOverrides overrides;
    std::string starts;
  } rows[] = {
      {o([](auto& x) { x.url = ""; }), "--backend-url is empty"},
      {o([](auto& x) { x.model_path = ""; }), "--backend-model-path is empty"},
      {o([](auto& x) { x.model = "  "; }), "--backend-model is empty"},
      {o([](auto& x) {
         x.url = "u";
         x.model_path = "p";
       }),
       "--backend-url and --backend-model-path are mutually exclusive"},
      {o([](auto& x) {
         x.url = "u";
         x.kind = BackendKind::Embedded;
       }),
       "--backend-url with --backend-kind embedded"},
      {o([](auto& x) {
         x.model_path = "p";
         x.kind = BackendKind::Ollama;
       }),
       "--backend-model-path with --backend-kind Ollama is contradictory"},
      {o([](auto& x) {
         x.model_path = "p";
         x.serving = ServingMode::Multiplexer;
       }),
       "--backend-model-path with --backend-serving multiplexer"},
      {o([](auto& x) {
         x.name = "zz";
         x.model = "m";
       }),
       "--backend-name `zz` matches no configured backend (configured: [\"a\", \"b\"])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.starts);
    // A fresh staging per row, so no row's override can affect the next.
    BackendStaging s = staged(
        {http("a", "http://a", BackendKind::Openai), http("b", "http://b", BackendKind::Ollama)});
    auto got = apply_backend_overrides(s, r.overrides, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CoreError::Kind::Config);
    EXPECT_EQ(got.error().message.rfind(r.starts, 0), 0u) << got.error().message;
  }
}

// In the first staging no backend is openai, so a, the first routable one, is selected; making a
// openai keeps it selected. In the second, b is selected as the openai one, and making b ollama
// would move the selection to a, so the call refuses.
TEST(Overrides, AKindChangeThatMovesTheSelectionIsRefused) {
  BackendStaging s = staged(
      {http("a", "http://a", BackendKind::Ollama), http("b", "http://b", BackendKind::Ollama)});
  BackendOverrides o;
  o.kind = BackendKind::Openai;  // edits `a` (first routable); b stays ollama, so a stays selected
  ASSERT_TRUE(apply_backend_overrides(s, o, std::nullopt).ok());
  BackendStaging t = staged(
      {http("a", "http://a", BackendKind::Ollama), http("b", "http://b", BackendKind::Openai)});
  o.kind = BackendKind::Ollama;  // selected is b (openai); making it ollama selects a
  auto got = apply_backend_overrides(t, o, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("would edit `b`"), std::string::npos);
}

// A URL with no name replaces every staged backend with a single one named "cli" that serves all
// tiers. Once a name is given, only that backend is kept, and it keeps its own tiers.
TEST(Overrides, DestinationModeLeavesOnlyItsTarget) {
  BackendOverrides o;
  o.url = "http://new";
  BackendStaging s = staged({http("a", "http://a"), http("b", "http://b")});
  auto got = apply_backend_overrides(s, o, std::nullopt);
  ASSERT_TRUE(got.ok());
  std::vector<BackendConfig> out = finish_staged_backends(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "cli");
  EXPECT_EQ(out[0].endpoint, "http://new");
  EXPECT_EQ(out[0].tiers, all_tiers());

  // o still carries the URL; adding the name switches to editing b.
  o.name = "b";
  BackendStaging t = staged({http("a", "http://a"), http("b", "http://b")});
  ASSERT_TRUE(apply_backend_overrides(t, o, std::nullopt).ok());
  out = finish_staged_backends(t);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "b");
  EXPECT_EQ(out[0].tiers, std::vector<Tier>{Tier::Fast});
}

// A model-only override edits the selected backend in place and returns its index, here 0.
TEST(Overrides, FieldOnlyEditsTheSelectedBackend) {
  BackendOverrides o;
  o.model = "m2";
  BackendStaging s = staged({http("only", "http://x")});
  auto got = apply_backend_overrides(s, o, std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::optional<size_t>(0));
  EXPECT_EQ(finish_staged_backends(s)[0].model, std::optional<std::string>("m2"));
}

// gpu.toml is an operator record and replaces gpu whole: its name comes from the file, not from
// `name`, and its tiers become empty. Probe records overlay the configured backend named by the
// file. slash is left alone because its endpoint differs by a trailing slash. ghost and v2 produce
// diagnostics, and notes.txt is not read.
TEST(BackendDropins, OperatorAndProbeRecords) {
  TempDir dir;
  Seen seen;
  put(dir / "gpu.toml",
      "record = \"operator_v1\"\nname = \"ignored\"\nendpoint = \"http://gpu\"\nmodel = \"m\"\n");
  put(dir / "both.toml", "endpoint = \"http://x\"\nmodel_path = \"/m\"\n");
  put(dir / "none.toml", "model = \"m\"\n");
  put(dir / "box.toml",
      "record = \"probe_v1\"\nendpoint = \"http://box\"\nkind = \"openai\"\nserving = "
      "\"multiplexer\"\n");
  put(dir / "slash.toml", "record = \"probe_v1\"\nendpoint = \"http://slash/\"\n");
  put(dir / "tiers.toml", "record = \"probe_v1\"\nendpoint = \"http://t\"\ntiers = [\"FAST\"]\n");
  put(dir / "inst.toml",
      "record = \"probe_v1\"\nendpoint = \"http://inst\"\nserving = \"instance\"\nmodel = \"x\"\n");
  put(dir / "ghost.toml", "record = \"probe_v1\"\nendpoint = \"http://ghost\"\n");
  put(dir / "v2.toml", "record = \"probe_v2\"\nendpoint = \"http://v2\"\n");
  put(dir / "notes.txt", "endpoint = \"http://txt\"\n");
  BackendStaging s = staged({http("gpu", "http://old"), http("box", "http://box"),
                             http("slash", "http://slash"), http("inst", "http://inst")});
  Os os;
  ASSERT_TRUE(load_backend_dropins(os, s, dir.path).ok());
  // Set because gpu.toml holds an operator record.
  EXPECT_TRUE(s.operator_dropin_staged);
  std::vector<BackendConfig> out = finish_staged_backends(s);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "gpu");
  EXPECT_EQ(out[0].endpoint, "http://gpu");
  EXPECT_EQ(out[0].tiers, std::vector<Tier>{});  // replaced whole
  EXPECT_EQ(out[1].kind, BackendKind::Openai);
  EXPECT_EQ(out[1].serving, ServingMode::Multiplexer);
  EXPECT_EQ(out[2].serving, std::nullopt);
  EXPECT_EQ(out[3].serving, ServingMode::Instance);
  EXPECT_EQ(out[3].model, std::optional<std::string>("x"));
  EXPECT_TRUE(seen.has("declares BOTH an endpoint and a model_path"));
  EXPECT_TRUE(seen.has("none.toml: skipping backend with neither endpoint nor model_path"));
  EXPECT_TRUE(seen.has("(configured=http://slash, probed=http://slash/) — not overlaid"));
  EXPECT_TRUE(seen.has("probe record carries operator-owned field `tiers`"));
  EXPECT_TRUE(seen.has("ghost.toml: probe record names an unconfigured backend"));
  EXPECT_TRUE(seen.has("v2.toml: skipping malformed backend file"));
  EXPECT_FALSE(seen.has("txt"));

  // A second resolution repeats no message.
  g_seen.clear();
  BackendStaging again = staged({http("gpu", "http://old"), http("box", "http://box"),
                                 http("slash", "http://slash"), http("inst", "http://inst")});
  ASSERT_TRUE(load_backend_dropins(os, again, dir.path).ok());
  finish_staged_backends(again);
  // Seen is still installed, so an empty list means nothing was reported, not that reporting
  // stopped.
  EXPECT_TRUE(g_seen.empty());
}

// A drop-in with the old marker is accepted only when the rest is plain probe data (endpoint,
// kind). A model, other keys or tiers fail the whole load with a Config error that names the file.
TEST(BackendDropins, TheOldProbeMarker) {
  const std::string marker =
      "[provenance]\nsource = \"zirm adopt v0.4.2 (probed; delete this file to reset)\"\n";
  struct Row {
    std::string body;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"endpoint = \"http://p\"\nkind = \"openai\"\n", ""},
      {"endpoint = \"http://p\"\nmodel = \"m\"\n", "but also a model —"},
      {"endpoint = \"http://p\"\nslots = 2\n",
       "but also keys outside the old probe cache's raw shape —"},
      {"endpoint = \"http://p\"\ntiers = [\"FAST\"]\n",
       "but also operator fields beside the probe marker —"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    TempDir dir;
    // The body comes before the marker because in TOML every key after the [provenance] header
    // would belong to that table.
    put(dir / "p.toml", r.body + marker);
    BackendStaging s = staged({http("p", "http://p")});
    Os os;
    CoreStatus got = load_backend_dropins(os, s, dir.path);
    if (r.refusal.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(finish_staged_backends(s)[0].kind, BackendKind::Openai);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, CoreError::Kind::Config);
      const std::string& text = got.error().message;
      EXPECT_NE(text.find(r.refusal), std::string::npos) << text;
      EXPECT_EQ(
          text.rfind(dir / "p.toml: this backend drop-in carries the old zirm-adopt probe marker",
                     0),
          0u);
    }
  }
}

// Opening a fifo for reading blocks until a writer appears, and /dev/zero never ends. The test
// finishes with nothing staged only if both files are skipped.
TEST(BackendDropins, FifoAndDeviceAreSkippedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.toml").c_str()), 0);
  BackendStaging s;
  Os os;
  ASSERT_TRUE(load_backend_dropins(os, s, dir.path).ok());
  EXPECT_TRUE(s.staged.empty());
}

// Finishing sets kind Embedded and serving Instance on the model-path backend, and clears kind
// Embedded from the one that has an endpoint.
TEST(Finishing, NormalisesByDestination) {
  BackendConfig e = embedded("e", "/m.gguf");
  BackendConfig h = http("h", "http://h", BackendKind::Embedded);
  BackendStaging s = staged({e, h});
  std::vector<BackendConfig> out = finish_staged_backends(s);
  EXPECT_EQ(out[0].kind, BackendKind::Embedded);
  EXPECT_EQ(out[0].serving, ServingMode::Instance);
  EXPECT_EQ(out[1].kind, std::nullopt);
}

}  // namespace
}  // namespace zirm::config
