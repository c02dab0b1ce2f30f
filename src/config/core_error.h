// The one error value of configuration loading and the core API, with its six kinds in their
// order, and the DGX configuration error it may carry. The value is shown by its text alone.
#ifndef ZIRM_CONFIG_CORE_ERROR_H_
#define ZIRM_CONFIG_CORE_ERROR_H_

#include <cstdint>
#include <string>

#include "common/result.h"
#include "config/backends.h"
#include "config/machines.h"

namespace zirm::config {

struct DgxError {
  enum class Kind : uint8_t {
    NoNodes,              // "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>"
    NoActiveNode,         // "no active DGX node selected ({configured} configured) — set [dgx].active_node in your config"
    NodeNotFound,         // "DGX node {node} not found in config"
    NodeMissingEndpoint,  // "DGX node {node} has no {backend} endpoint set"
    NoActiveModel,        // "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>"
    NodeMissingSshHost,   // "DGX node {node} has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST"
  };
  Kind kind = Kind::NoNodes;
  uint64_t configured = 0;
  std::string node;
  DgxNodeBackend backend = DgxNodeBackend::Ollama;

  std::string display() const;
};

struct CoreError {
  enum class Kind : uint8_t {
    NoBackendForTier,  // "no backend supports tier {tier's variant name}"
    Backend,           // "backend error: {message}"
    Config,            // "config error: {message}"
    Dgx,               // the DGX error's own text
    Io,                // "io error: {the system's text}"
    Json,              // "json error: {the JSON reader's or writer's text}"
  };
  Kind kind = Kind::Config;
  Tier tier = Tier::Fast;
  std::string message;  // Backend, Config, Io, Json
  DgxError dgx;

  static CoreError config(std::string message) { return {Kind::Config, Tier::Fast, std::move(message), {}}; }
  // The io kind for a failed system call (a positive errno), shown with the system's text.
  static CoreError io(int code);
  static CoreError io_text(std::string text) { return {Kind::Io, Tier::Fast, std::move(text), {}}; }

  std::string display() const;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_CORE_ERROR_H_
