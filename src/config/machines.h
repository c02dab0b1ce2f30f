// The backends side of the configuration, part two: the machines around the backends (discovery,
// network, scratch, DGX nodes and formations), MCP server entries with their secret values, and
// price overrides. Each record and enumeration is declared once, beside its struct.
#ifndef ZIRM_CONFIG_MACHINES_H_
#define ZIRM_CONFIG_MACHINES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/backends.h"
#include "config/section_reader.h"

namespace zirm::config {

// --- Discovery, network, scratch. ---

inline constexpr auto kPortList = list_of(kU16);

// Where local model servers may listen. Each absent key takes its default on its own.
struct Discovery {
  std::vector<std::string> hosts = {"localhost"};
  std::vector<uint16_t> ollama_ports = {11434};
  std::vector<uint16_t> vllm_ports = {8000, 8080, 8001, 8002, 8003};
  bool operator==(const Discovery&) const = default;
};
inline constexpr Field kDiscoveryFields[] = {
    field<&Discovery::hosts>("hosts", kTextList),
    field<&Discovery::ollama_ports>("ollama_ports", kPortList),
    field<&Discovery::vllm_ports>("vllm_ports", kPortList),
};
inline constexpr auto kDiscovery = record<Discovery, kDiscoveryFields>("struct Discovery");

// Host-name suffixes of the operator's own network, as written.
struct NetworkConfig {
  std::vector<std::string> owned_suffixes;
  bool operator==(const NetworkConfig&) const = default;
};
inline constexpr Field kNetworkConfigFields[] = {
    field<&NetworkConfig::owned_suffixes>("owned_suffixes", kTextList)
        .writing(Writing::WhenNotEmpty),
};
inline constexpr auto kNetworkConfig =
    record<NetworkConfig, kNetworkConfigFields, UnknownKeys::Reject>("struct NetworkConfig");

struct ScratchConfig {
  std::optional<std::string> dir;
  std::optional<std::string> build_dir;
  bool operator==(const ScratchConfig&) const = default;
};
inline constexpr Field kScratchConfigFields[] = {
    optional<&ScratchConfig::dir>("dir", kText),
    optional<&ScratchConfig::build_dir>("build_dir", kText),
};
inline constexpr auto kScratchConfig =
    record<ScratchConfig, kScratchConfigFields, UnknownKeys::Reject>("struct ScratchConfig");

// --- Secret values and MCP servers. ---

// Where a secret is to be fetched from; nothing here resolves it.
struct SecretRef {
  std::optional<std::string> env;
  std::optional<std::string> file;
  std::optional<std::string> cmd;
  bool operator==(const SecretRef&) const = default;
};
inline constexpr Field kSecretRefFields[] = {
    optional<&SecretRef::env>("env", kText),
    optional<&SecretRef::file>("file", kText),
    optional<&SecretRef::cmd>("cmd", kText),
};
inline constexpr auto kSecretRef =
    record<SecretRef, kSecretRefFields, UnknownKeys::Reject>("struct SecretRef");

// A secret: the text itself (a string is never a reference), or a reference.
using SecretValue = std::variant<std::string, SecretRef>;
inline constexpr const Codec* kSecretValueForms[] = {&kText.c, &kSecretRef.c};
inline constexpr std::string_view kSecretValueName = "SecretValue";
inline constexpr auto kSecretValue = untagged<SecretValue, kSecretValueForms, kSecretValueName>();
inline constexpr auto kSecretMap = map_of(kSecretValue);

enum class McpTransport : uint8_t { Stdio, Sse, Http };
inline constexpr std::string_view kMcpTransportNames[] = {"stdio", "sse", "http"};
inline constexpr auto kMcpTransport = plain_enumeration<McpTransport, kMcpTransportNames>();

struct McpServerEntry {
  std::string name;
  bool enabled = true;
  McpTransport type = McpTransport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> login_argv;
  std::map<std::string, SecretValue> env;
  std::optional<std::string> url;
  std::map<std::string, SecretValue> headers;
  std::optional<uint64_t> request_timeout_secs;
  // Set by the loader on the entries a project layer contributed; no key sets it, and it is not
  // written.
  bool project_local = false;
  bool operator==(const McpServerEntry&) const = default;
};
inline constexpr Field kMcpServerEntryFields[] = {
    field<&McpServerEntry::name>("name", kText),
    field<&McpServerEntry::enabled>("enabled", kBool),
    field<&McpServerEntry::type>("type", kMcpTransport),
    optional<&McpServerEntry::command>("command", kText),
    field<&McpServerEntry::args>("args", kTextList).writing(Writing::WhenNotEmpty),
    field<&McpServerEntry::login_argv>("login_argv", kTextList).writing(Writing::WhenNotEmpty),
    field<&McpServerEntry::env>("env", kSecretMap).writing(Writing::WhenNotEmpty),
    optional<&McpServerEntry::url>("url", kText),
    field<&McpServerEntry::headers>("headers", kSecretMap).writing(Writing::WhenNotEmpty),
    optional<&McpServerEntry::request_timeout_secs>("request_timeout_secs", kU64)
        .alias("requestTimeoutSecs"),
};
inline constexpr auto kMcpServerEntry =
    record<McpServerEntry, kMcpServerEntryFields>("struct McpServerEntry");
inline constexpr auto kMcpServerList = list_of(kMcpServerEntry);

// --- Pricing. ---

struct ModelRate {
  double input_usd_per_1k = 0;
  double output_usd_per_1k = 0;
  bool operator==(const ModelRate&) const = default;
};
inline constexpr Field kModelRateFields[] = {
    field<&ModelRate::input_usd_per_1k>("input_usd_per_1k", kF64).required(),
    field<&ModelRate::output_usd_per_1k>("output_usd_per_1k", kF64).required(),
};
inline constexpr auto kModelRate = record<ModelRate, kModelRateFields>("struct ModelRate");

// Rates by model identifier. The map is kept in name order, which is as good as any: its order
// means nothing.
struct PricingConfig {
  std::map<std::string, ModelRate> overrides;
  bool operator==(const PricingConfig&) const = default;
};
inline constexpr auto kModelRateMap = map_of(kModelRate);
inline constexpr Field kPricingConfigFields[] = {
    field<&PricingConfig::overrides>("overrides", kModelRateMap).writing(Writing::WhenNotEmpty),
};
inline constexpr auto kPricingConfig =
    record<PricingConfig, kPricingConfigFields>("struct PricingConfig");

// --- DGX. ---

// The endpoint kinds of a DGX node; each names the node key of the same spelling.
enum class DgxNodeBackend : uint8_t { Ollama, OllamaLb, InCluster, Vllm };
inline constexpr std::string_view kDgxNodeBackendNames[] = {"ollama", "ollama_lb", "in_cluster",
                                                            "vllm"};
inline constexpr auto kDgxNodeBackend = plain_enumeration<DgxNodeBackend, kDgxNodeBackendNames>();

// One DGX machine; also the body of a DGX node drop-in file (read_document(kDgxNode, text)).
struct DgxNode {
  std::string name;
  std::optional<std::string> ollama;
  std::optional<std::string> ollama_lb;
  std::optional<std::string> in_cluster;
  std::optional<std::string> vllm;
  std::optional<std::string> ssh_host;
  std::optional<std::string> ssh_user;
  bool operator==(const DgxNode&) const = default;
};
inline constexpr Field kDgxNodeFields[] = {
    field<&DgxNode::name>("name", kText),
    optional<&DgxNode::ollama>("ollama", kText),
    optional<&DgxNode::ollama_lb>("ollama_lb", kText),
    optional<&DgxNode::in_cluster>("in_cluster", kText),
    optional<&DgxNode::vllm>("vllm", kText),
    optional<&DgxNode::ssh_host>("ssh_host", kText),
    optional<&DgxNode::ssh_user>("ssh_user", kText),
};
inline constexpr auto kDgxNode = record<DgxNode, kDgxNodeFields>("struct DgxNode");

struct DgxFormation {
  std::string name;
  std::string model;
  DgxNodeBackend endpoint = DgxNodeBackend::Ollama;
  bool operator==(const DgxFormation&) const = default;
};
inline constexpr Field kDgxFormationFields[] = {
    field<&DgxFormation::name>("name", kText).required(),
    field<&DgxFormation::model>("model", kText).required(),
    field<&DgxFormation::endpoint>("endpoint", kDgxNodeBackend),
};
inline constexpr auto kDgxFormation =
    record<DgxFormation, kDgxFormationFields>("struct DgxFormation");

struct DgxConfig {
  std::optional<std::string> active_node;
  DgxNodeBackend active_endpoint = DgxNodeBackend::Ollama;
  std::optional<std::string> active_model;
  std::vector<DgxNode> nodes;
  std::vector<DgxFormation> formations;
  bool operator==(const DgxConfig&) const = default;
};
inline constexpr auto kDgxNodeList = list_of(kDgxNode);
inline constexpr auto kDgxFormationList = list_of(kDgxFormation);
inline constexpr Field kDgxConfigFields[] = {
    optional<&DgxConfig::active_node>("active_node", kText),
    field<&DgxConfig::active_endpoint>("active_endpoint", kDgxNodeBackend),
    optional<&DgxConfig::active_model>("active_model", kText),
    field<&DgxConfig::nodes>("nodes", kDgxNodeList).writing(Writing::WhenNotEmpty),
    field<&DgxConfig::formations>("formations", kDgxFormationList).writing(Writing::WhenNotEmpty),
};
inline constexpr auto kDgxConfig = record<DgxConfig, kDgxConfigFields>("struct DgxConfig");

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_MACHINES_H_
