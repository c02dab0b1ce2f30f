/*
 * Checks how the discovery, network, scratch, mcp_servers, pricing and dgx sections of the machine
 * configuration read from TOML text, on both the file road and the value road. Each test fills
 * ValueCase rows and ErrorCase rows and hands them to check_all. A ValueCase names a text, a
 * section and that section's expected written form. An ErrorCase names the message, path and
 * offending span a text must fail with. Written forms list keys in sorted order, leave out absent
 * optional fields, and accept tables given as positional arrays.
 */
#include "config/machines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/internal/config_test_support.h"

namespace zirm::config {
namespace {

using testing::check_all;
using testing::ErrorCase;
using testing::kAbsent;
using testing::kNoTree;
using testing::kOk;
using testing::ValueCase;

// The written form of the Discovery defaults, which an empty text and an empty `discovery` table
// both read back to.
constexpr const char* kDefaultDiscovery =
    "{hosts=[\"localhost\"],ollama_ports=[11434],vllm_ports=[8000,8080,8001,8002,8003]}";
// The value road sees a TOML date-time as a string, so its refusal ends in the expected struct's
// name, which each row appends to this prefix.
constexpr const char* kDatetimeOnRefuse = "invalid type: string \"1979-05-27\", expected struct ";

TEST(DiscoveryNetworkScratch, ReadOnBothRoads) {
  // Discovery passes over keys it does not know, such as `timeout`, while network and scratch
  // refuse them below. An array fills discovery's fields in order, so `[['h1', 'h2']]` sets only
  // hosts. Ports are kept as written, zero and repeats included. An absent network still reads as
  // an empty table, while an absent scratch stays absent, and scratch keeps blank strings
  // untouched.
  const ValueCase values[] = {
      {"", "discovery", kDefaultDiscovery},
      {"discovery = {}", "discovery", kDefaultDiscovery},
      {"discovery = {hosts = ['gpu']}", "discovery",
       "{hosts=[\"gpu\"],ollama_ports=[11434],vllm_ports=[8000,8080,8001,8002,8003]}"},
      {"discovery.vllm_ports = []\ndiscovery.timeout = 5", "discovery",
       "{hosts=[\"localhost\"],ollama_ports=[11434],vllm_ports=[]}"},
      {"discovery.ollama_ports = [65535, 0, 65535]", "discovery",
       "{hosts=[\"localhost\"],ollama_ports=[65535,0,65535],vllm_ports=[8000,8080,8001,8002,8003]"
       "}"},
      {"discovery = [['h1', 'h2']]", "discovery",
       "{hosts=[\"h1\",\"h2\"],ollama_ports=[11434],vllm_ports=[8000,8080,8001,8002,8003]}"},
      {"", "network", "{}"},
      {"network = {}", "network", "{}"},
      {"network.owned_suffixes = ['Office ', '', '.lab']", "network",
       "{owned_suffixes=[\"Office \",\"\",\".lab\"]}"},
      {"", "scratch", kAbsent},
      {"scratch = {}", "scratch", "{}"},
      {"scratch = {dir = '   ', build_dir = ''}", "scratch", "{build_dir=\"\",dir=\"   \"}"},
      {"scratch = ['a', 'b']", "scratch", "{build_dir=\"b\",dir=\"a\"}"},
  };
  check_all(values);
  // Each row gives the file road's message, path and span. A fifth field, when present, is what
  // the value road says instead. A sixth is the value road's path. kOk in second place means the
  // file road accepts text the value road refuses, as with a four-element discovery array. kNoTree
  // marks text the value tree cannot hold, such as an integer beyond i128.
  const ErrorCase errors[] = {
      {"discovery.ollama_ports = [65536]", "invalid value: integer `65536`, expected u16",
       "discovery.ollama_ports", "65536"},
      {"discovery.vllm_ports = [-1]", "invalid value: integer `-1`, expected u16",
       "discovery.vllm_ports", "-1"},
      {"discovery.vllm_ports = [8000.0]", "invalid type: floating point `8000.0`, expected u16",
       "discovery.vllm_ports", "8000.0"},
      {"discovery.hosts = 'h'", "invalid type: string \"h\", expected a sequence",
       "discovery.hosts", "'h'"},
      {"discovery.hosts = [1]", "invalid type: integer `1`, expected a string", "discovery.hosts",
       "1"},
      {"discovery = [[], [], [], 1]", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "discovery"},
      {"network.suffixes = ['lan']", "unknown field `suffixes`, expected `owned_suffixes`",
       "network", "suffixes"},
      {"[network]\nowned_suffixes = []\nextra = 1",
       "unknown field `extra`, expected `owned_suffixes`", "network", "extra"},
      {"scratch = {tmp = '/t'}", "unknown field `tmp`, expected `dir` or `build_dir`", "scratch",
       "tmp"},
      {"scratch = ['a', 'b', 'c', 'd']", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "scratch"},
      {"network = 'x'", "invalid type: string \"x\", expected struct NetworkConfig", "network",
       "'x'"},
      {"network = 99999999999999999999999",
       "invalid type: integer `99999999999999999999999` as i128, expected struct NetworkConfig",
       "network", "99999999999999999999999", kNoTree},
      {"scratch.dir = 1", "invalid type: integer `1`, expected a string", "scratch.dir", "1"},
      // A date-time: a table of one unknown key on the file road, a string on the value road.
      {"discovery = 1979-05-27", kOk, "", "", std::string(kDatetimeOnRefuse) + "Discovery",
       "discovery"},
      {"network = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `owned_suffixes`", "network",
       "1979-05-27", std::string(kDatetimeOnRefuse) + "NetworkConfig"},
      {"scratch = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `dir` or `build_dir`", "scratch",
       "1979-05-27", std::string(kDatetimeOnRefuse) + "ScratchConfig"},
  };
  check_all(errors);
  // An absent `discovery` holds the defaults; the written list keeps its order.
  EXPECT_EQ(Discovery{}.vllm_ports, (std::vector<uint16_t>{8000, 8080, 8001, 8002, 8003}));
}

TEST(McpServers, ReadOnBothRoads) {
  // Missing fields default to enabled=true, an empty name and type stdio, and an empty list reads
  // as absent. `requestTimeoutSecs` is taken as a spelling of request_timeout_secs. `type` may be
  // a string or a one-key table such as `{sse = {}}`, and unknown keys like `colour` are dropped.
  // Entries from `[[mcp_servers]]` keep their order and their repeated args.
  const ValueCase values[] = {
      {"mcp_servers = [{}]", "mcp_servers", "[{enabled=true,name=\"\",type=\"stdio\"}]"},
      {"", "mcp_servers", kAbsent},
      {"mcp_servers = []", "mcp_servers", kAbsent},
      {"mcp_servers = [{enabled = false}]", "mcp_servers",
       "[{enabled=false,name=\"\",type=\"stdio\"}]"},
      {"mcp_servers = [{requestTimeoutSecs = 30}]", "mcp_servers",
       "[{enabled=true,name=\"\",request_timeout_secs=30,type=\"stdio\"}]"},
      {"mcp_servers = [{request_timeout_secs = 0, type = {sse = {}}, url = 'u', colour = {a = 1}}]",
       "mcp_servers", "[{enabled=true,name=\"\",request_timeout_secs=0,type=\"sse\",url=\"u\"}]"},
      {"mcp_servers = [['n']]", "mcp_servers", "[{enabled=true,name=\"n\",type=\"stdio\"}]"},
      {"[[mcp_servers]]\nname = 'b'\ncommand = 'c'\nargs = ['-x', '-x']\nlogin_argv = ['login']\n"
       "[[mcp_servers]]\nname = 'a'\ntype = 'http'\n",
       "mcp_servers",
       "[{args=[\"-x\",\"-x\"],command=\"c\",enabled=true,login_argv=[\"login\"],name=\"b\",type="
       "\"stdio\"},"
       "{enabled=true,name=\"a\",type=\"http\"}]"},
  };
  check_all(values);
  // Writing both spellings of the timeout counts as a duplicate field. The timeout is an unsigned
  // 64-bit count, so a negative, a fraction or a quoted number fails. A positional entry takes
  // name, then enabled, so a string in second place fails as a boolean. The eleven-element array
  // passes the file road but exceeds what the value road accepts.
  const ErrorCase errors[] = {
      {"mcp_servers = [{requestTimeoutSecs = 1, request_timeout_secs = 2}]",
       "duplicate field `request_timeout_secs`", "mcp_servers",
       "{requestTimeoutSecs = 1, request_timeout_secs = 2}"},
      {"mcp_servers = [{request_timeout_secs = -1}]", "invalid value: integer `-1`, expected u64",
       "mcp_servers.request_timeout_secs", "-1"},
      {"mcp_servers = [{requestTimeoutSecs = 1.5}]",
       "invalid type: floating point `1.5`, expected u64", "mcp_servers.requestTimeoutSecs", "1.5"},
      {"mcp_servers = [{request_timeout_secs = '5'}]", "invalid type: string \"5\", expected u64",
       "mcp_servers.request_timeout_secs", "'5'"},
      {"mcp_servers = [{type = 'STDIO'}]",
       "unknown variant `STDIO`, expected one of `stdio`, `sse`, `http`", "mcp_servers.type",
       "'STDIO'"},
      {"mcp_servers = [{type = 1}]", "wanted string or table", "mcp_servers.type", "1",
       "invalid type: unit variant, expected string only"},
      {"mcp_servers = [{enabled = 'yes'}]", "invalid type: string \"yes\", expected a boolean",
       "mcp_servers.enabled", "'yes'"},
      {"mcp_servers = [{args = ['a', 1]}]", "invalid type: integer `1`, expected a string",
       "mcp_servers.args", "1"},
      {"mcp_servers = {}", "invalid type: map, expected a sequence", "mcp_servers", "{}"},
      {"mcp_servers = ['x']", "invalid type: string \"x\", expected struct McpServerEntry",
       "mcp_servers", "'x'"},
      {"mcp_servers = [['n', 'x']]", "invalid type: string \"x\", expected a boolean",
       "mcp_servers", "'x'"},
      {"mcp_servers = [['n', true, 'stdio', 'c', [], [], {}, 'u', {}, 5, 'surplus']]", kOk, "", "",
       "invalid length 11, expected fewer elements in array", "mcp_servers"},
  };
  check_all(errors);
}

TEST(SecretValues, AreTextsOrReferences) {
  // A secret is either a text or a reference table drawn from the keys file, cmd and env. An array
  // fills env, file and cmd in that order, so `['e', 'f', 'c']` gives env=e, file=f, cmd=c. An
  // empty table or array is a reference with nothing set. Map keys are written sorted whatever
  // order the file gives, so b then a comes out as a then b.
  const ValueCase values[] = {
      {"mcp_servers = [{env = {A = ''}}]", "mcp_servers",
       "[{enabled=true,env={A=\"\"},name=\"\",type=\"stdio\"}]"},
      {"mcp_servers = [{env = {A = {}}}]", "mcp_servers",
       "[{enabled=true,env={A={}},name=\"\",type=\"stdio\"}]"},
      {"mcp_servers = [{headers = {H = {file = 'f', cmd = 'c', env = 'e'}}}]", "mcp_servers",
       "[{enabled=true,headers={H={cmd=\"c\",env=\"e\",file=\"f\"}},name=\"\",type=\"stdio\"}]"},
      {"mcp_servers = [{env = {A = ['E'], B = ['e', 'f', 'c'], C = []}}]", "mcp_servers",
       "[{enabled=true,env={A={env=\"E\"},B={cmd=\"c\",env=\"e\",file=\"f\"},C={}},name=\"\",type="
       "\"stdio\"}]"},
      {"[[mcp_servers]]\nenv.b = 'x'\nenv.a = 'y'\n", "mcp_servers",
       "[{enabled=true,env={a=\"y\",b=\"x\"},name=\"\",type=\"stdio\"}]"},
  };
  check_all(values);
  // Any secret that is neither a text nor a well-formed reference fails with this single message,
  // whatever part of it is wrong.
  constexpr const char* kNoMatch = "data did not match any variant of untagged enum SecretValue";
  // Reference keys are case sensitive, so `Env` fails. Extra keys, non-string references, numbers,
  // booleans and a fourth array element all fail too. A date-time in place of the env map passes
  // the file road but is refused on the value road as a string.
  const ErrorCase errors[] = {
      {"mcp_servers = [{env = {A = {Env = 'x'}}}]", kNoMatch, "mcp_servers.env.A", "{Env = 'x'}"},
      {"mcp_servers = [{env = {A = {env = 'x', extra = 1}}}]", kNoMatch, "mcp_servers.env.A",
       "{env = 'x', extra = 1}"},
      {"mcp_servers = [{env = {A = {env = 1}}}]", kNoMatch, "mcp_servers.env.A", "{env = 1}"},
      {"mcp_servers = [{headers = {A = 1}}]", kNoMatch, "mcp_servers.headers.A", "1"},
      {"mcp_servers = [{env = {A = 1.5}}]", kNoMatch, "mcp_servers.env.A", "1.5"},
      {"mcp_servers = [{env = {A = true}}]", kNoMatch, "mcp_servers.env.A", "true"},
      {"mcp_servers = [{env = {A = ['e', 'f', 'c', 'x']}}]", kNoMatch, "mcp_servers.env.A",
       "['e', 'f', 'c', 'x']"},
      {"mcp_servers = [{env = {A = [1]}}]", kNoMatch, "mcp_servers.env.A", "[1]"},
      {"mcp_servers = [{env = 'x'}]", "invalid type: string \"x\", expected a map",
       "mcp_servers.env", "'x'"},
      {"mcp_servers = [{env = 1979-05-27}]", kOk, "", "",
       "invalid type: string \"1979-05-27\", expected a map", "mcp_servers.env"},
  };
  check_all(errors);
}

TEST(Pricing, ReadsRatesByModel) {
  // Pricing drops keys other than overrides, such as `default` and `currency`. Integer rates widen
  // to doubles, so 3 becomes 3.0. Negatives, zero and infinity are kept. The largest u64 is
  // rounded to the nearest double, 18446744073709552000.0. A rate may be a pair of input then
  // output, and `pricing` itself may be an array whose first element is the overrides map.
  const ValueCase values[] = {
      {"", "pricing", kAbsent},
      {"pricing = {}", "pricing", "{}"},
      {"pricing = {default = 1}", "pricing", "{}"},
      {"pricing.overrides.m = {input_usd_per_1k = 3, output_usd_per_1k = 15, currency = 'usd'}",
       "pricing", "{overrides={m={input_usd_per_1k=3.0,output_usd_per_1k=15.0}}}"},
      {"pricing.overrides = {m = [3, 15], M = [-1, 0.0], big = [inf, 18446744073709551615]}",
       "pricing",
       "{overrides={M={input_usd_per_1k=-1.0,output_usd_per_1k=0.0},big={input_usd_per_1k=inf,"
       "output_usd_per_1k=18446744073709552000.0},m={input_usd_per_1k=3.0,output_usd_per_1k=15.0}}"
       "}"},
      {"pricing = [{m = [1, 2]}]", "pricing",
       "{overrides={m={input_usd_per_1k=1.0,output_usd_per_1k=2.0}}}"},
      {"pricing = []", "pricing", "{}"},
  };
  // 18446744073709551615 has no place in the value tree: the file road alone reads that row.
  for (const ValueCase& v : values) {
    // Only rows holding the largest u64 literal leave the shared check.
    if (v.text.find("18446744073709551615") != std::string::npos) {
      testing::BothRoads r = testing::read_both(v.text);
      // read_both hands back no tree for that text, yet the file road must still succeed.
      EXPECT_FALSE(r.tree.has_value());
      ASSERT_TRUE(r.file.ok());
      // The file road's section is compared directly with the expected written form, standing in
      // for the part of the shared check that needs a tree.
      EXPECT_EQ(testing::written_section(r.file.value(), v.key), v.written);
      continue;
    }
    // Every other row takes the ordinary check on both roads.
    testing::check(v);
  }
  // Both rate fields are required, and a pair needs exactly two elements. One or none fails on
  // both roads, while three passes the file road but not the value road. 1e999 overflows during
  // parsing, so no tree exists. On the file road, a date-time under overrides reads as an override
  // named `$__toml_private_datetime`.
  const ErrorCase errors[] = {
      {"pricing.overrides.m = {output_usd_per_1k = 1}", "missing field `input_usd_per_1k`",
       "pricing.overrides.m", "{output_usd_per_1k = 1}"},
      {"pricing.overrides.m = {input_usd_per_1k = 1}", "missing field `output_usd_per_1k`",
       "pricing.overrides.m", "{input_usd_per_1k = 1}"},
      {"pricing.overrides.m = {}", "missing field `input_usd_per_1k`", "pricing.overrides.m", "{}"},
      {"pricing.overrides.m = [0.5]", "invalid length 1, expected struct ModelRate with 2 elements",
       "pricing.overrides.m", "[0.5]"},
      {"pricing.overrides.m = []", "invalid length 0, expected struct ModelRate with 2 elements",
       "pricing.overrides.m", "[]"},
      {"pricing.overrides.m = [0.5, 1.5, 9]", kOk, "", "",
       "invalid length 3, expected fewer elements in array", "pricing.overrides.m"},
      {"pricing.overrides.m = {input_usd_per_1k = '0.5', output_usd_per_1k = 1}",
       "invalid type: string \"0.5\", expected f64", "pricing.overrides.m.input_usd_per_1k",
       "'0.5'"},
      {"pricing.overrides.m = [1e999, 1]", "floating-point number overflowed",
       "pricing.overrides.m", "1e999", kNoTree},
      {"pricing.overrides = []", "invalid type: sequence, expected a map", "pricing.overrides",
       "[]"},
      {"pricing.overrides.m = 'x'", "invalid type: string \"x\", expected struct ModelRate",
       "pricing.overrides.m", "'x'"},
      {"pricing = 'x'", "invalid type: string \"x\", expected struct PricingConfig", "pricing",
       "'x'"},
      {"pricing = [{}, 1]", kOk, "", "", "invalid length 2, expected fewer elements in array",
       "pricing"},
      {"pricing = 1979-05-27", kOk, "", "", std::string(kDatetimeOnRefuse) + "PricingConfig",
       "pricing"},
      {"pricing.overrides = 1979-05-27", std::string(kDatetimeOnRefuse) + "ModelRate",
       "pricing.overrides.$__toml_private_datetime", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected a map", "pricing.overrides"},
      {"pricing.overrides.m = 1979-05-27", "missing field `input_usd_per_1k`",
       "pricing.overrides.m", "1979-05-27", std::string(kDatetimeOnRefuse) + "ModelRate"},
  };
  check_all(errors);
  // NaN is taken as it is.
  testing::BothRoads r = testing::read_both("pricing.overrides.m = [nan, -nan]");
  // Asserting first keeps the dereferences below from running on a failed read. `at` throws if no
  // `m` override was made.
  ASSERT_TRUE(r.file.ok());
  // NaN never equals itself, so EXPECT_EQ could not confirm it and std::isnan is used instead.
  // Only the input rate is looked at.
  EXPECT_TRUE(std::isnan(r.file->pricing->overrides.at("m").input_usd_per_1k));
}

TEST(Dgx, ReadsTheSectionItsNodesAndFormations) {
  // An empty [dgx] takes active_endpoint ollama, and unknown keys such as gpus, note and Name are
  // dropped. active_endpoint may be a one-key table. Formations keep repeated names and default
  // their endpoint to ollama, and an empty nodes list is not written. Positionally, a dgx array
  // starts with active_node, a formation with name then model, and a node with name then ollama.
  const ValueCase values[] = {
      {"", "dgx", kAbsent},
      {"[dgx]", "dgx", "{active_endpoint=\"ollama\"}"},
      {"dgx = {active_endpoint = 'vllm', gpus = 8}", "dgx", "{active_endpoint=\"vllm\"}"},
      {"dgx = {active_endpoint = {vllm = {}}}", "dgx", "{active_endpoint=\"vllm\"}"},
      {"dgx = ['n']", "dgx", "{active_endpoint=\"ollama\",active_node=\"n\"}"},
      {"dgx = {active_node = '', active_model = 'm'}", "dgx",
       "{active_endpoint=\"ollama\",active_model=\"m\",active_node=\"\"}"},
      {"[[dgx.formations]]\nname = 'f'\nmodel = ''\nnote = 1\n[[dgx.formations]]\nname = "
       "'f'\nmodel = 'm'\n"
       "endpoint = 'in_cluster'\n",
       "dgx",
       "{active_endpoint=\"ollama\",formations=[{endpoint=\"ollama\",model=\"\",name=\"f\"},"
       "{endpoint=\"in_cluster\",model=\"m\",name=\"f\"}]}"},
      {"dgx.formations = [['f', 'm']]", "dgx",
       "{active_endpoint=\"ollama\",formations=[{endpoint=\"ollama\",model=\"m\",name=\"f\"}]}"},
      {"dgx.nodes = [{}, {vllm = 'v', gpus = 1, Name = 'x'}, {ollama = ''}]", "dgx",
       "{active_endpoint=\"ollama\",nodes=[{name=\"\"},{name=\"\",vllm=\"v\"},{name=\"\",ollama="
       "\"\"}]}"},
      {"dgx.nodes = [['n', 'o']]", "dgx",
       "{active_endpoint=\"ollama\",nodes=[{name=\"n\",ollama=\"o\"}]}"},
      {"dgx.nodes = []", "dgx", "{active_endpoint=\"ollama\"}"},
  };
  check_all(values);
  // The shared tail of every unknown-endpoint message, listing the four accepted variants.
  const std::string kEndpoints = "expected one of `ollama`, `ollama_lb`, `in_cluster`, `vllm`";
  // A formation needs both name and model. A `[dgx.formations]` header makes a map where a
  // sequence is wanted. A one-element formation fails, with a message counting all three fields,
  // while two elements are enough. A one-key endpoint table must hold a table, and an empty one
  // names no variant. A date-time under active_node is refused by the file road as a map but read
  // by the value road as a string.
  const ErrorCase errors[] = {
      {"dgx.formations = [{name = 'f'}]", "missing field `model`", "dgx.formations",
       "{name = 'f'}"},
      {"dgx.formations = [{endpoint = 'vllm'}]", "missing field `name`", "dgx.formations",
       "{endpoint = 'vllm'}"},
      {"[dgx.formations]\nname = 'f'\nmodel = 'm'", "invalid type: map, expected a sequence",
       "dgx.formations", "[dgx.formations]"},
      {"dgx.formations = ['f']", "invalid type: string \"f\", expected struct DgxFormation",
       "dgx.formations", "'f'"},
      {"dgx.formations = [['f']]", "invalid length 1, expected struct DgxFormation with 3 elements",
       "dgx.formations", "['f']"},
      {"dgx.formations = [['f', 'm', 'vllm', 'x']]", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "dgx.formations"},
      {"dgx = 's'", "invalid type: string \"s\", expected struct DgxConfig", "dgx", "'s'"},
      {"dgx = ['n', 'ollama', 'm', [], [], 'x']", kOk, "", "",
       "invalid length 6, expected fewer elements in array", "dgx"},
      {"dgx.active_node = 1", "invalid type: integer `1`, expected a string", "dgx.active_node",
       "1"},
      {"dgx.active_endpoint = 'VLLM'", "unknown variant `VLLM`, " + kEndpoints,
       "dgx.active_endpoint", "'VLLM'"},
      {"dgx.active_endpoint = {vllm = true}", "expected table, found boolean",
       "dgx.active_endpoint", "true"},
      {"dgx.active_endpoint = {}", "wanted exactly 1 element, found 0 elements",
       "dgx.active_endpoint", "{}"},
      {"dgx.active_endpoint = 1", "wanted string or table", "dgx.active_endpoint", "1",
       "invalid type: unit variant, expected string only"},
      {"dgx.nodes = [{ssh_user = 1}]", "invalid type: integer `1`, expected a string",
       "dgx.nodes.ssh_user", "1"},
      {"dgx.nodes = [['1', '2', '3', '4', '5', '6', '7', '8']]", kOk, "", "",
       "invalid length 8, expected fewer elements in array", "dgx.nodes"},
      {"dgx.nodes = ['n']", "invalid type: string \"n\", expected struct DgxNode", "dgx.nodes",
       "'n'"},
      {"dgx.nodes = {}", "invalid type: map, expected a sequence", "dgx.nodes", "{}"},
      // Date-times.
      {"dgx = 1979-05-27", kOk, "", "", std::string(kDatetimeOnRefuse) + "DgxConfig", "dgx"},
      {"dgx.formations = [1979-05-27]", "missing field `name`", "dgx.formations", "1979-05-27",
       std::string(kDatetimeOnRefuse) + "DgxFormation"},
      {"dgx.active_node = 1979-05-27", "invalid type: map, expected a string", "dgx.active_node",
       "1979-05-27", kOk},
      {"dgx.nodes = [1979-05-27]", kOk, "", "", std::string(kDatetimeOnRefuse) + "DgxNode",
       "dgx.nodes"},
  };
  check_all(errors);
  // A node drop-in file: its top-level table one node.
  auto node = read_document(kDgxNode, "name = 'other'\nvllm = 'http://v'\nssh_host = 'h'\n");
  // read_document reads a whole standalone document as one DgxNode, with its fields written at top
  // level.
  ASSERT_TRUE(node.ok());
  // Comparing the whole node also checks that every field left unwritten keeps its empty default.
  EXPECT_EQ(node.value(), (DgxNode{"other", {}, {}, {}, "http://v", "h", {}}));
  auto bad = read_document(kDgxNode, "name = 1\n");
  ASSERT_FALSE(bad.ok());
  // A wrong type in a node document fails the whole read with the same message the section rows
  // expect.
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zirm::config
