/*
 * Builds CoreError values and renders them as text. Each factory sets the kind and only the fields
 * that kind's text uses: an errno with its system text, a tier, a node count, a node name and
 * backend, or a message in the readers' "found, expected" shape. display picks a fixed text per
 * kind for the core API and DGX kinds; every other kind shows its message, then its causes, then
 * its key path. Readers build the key path innermost first through prefix as the error travels
 * outward, and display(text) frames the message at the span when one is set.
 */
#include "config/core_error.h"

#include "common/os.h"
#include "common/text.h"
#include "config/machines.h"
#include "config/tier.h"
#include "toml/toml_error.h"

namespace zirm::config {

CoreError CoreError::io(int code) {
  // The message is the system's text for the errno, as in "No such file or directory (os error 2)"
  // for 2; the code is kept so callers can decide by it.
  CoreError e = io_text(os_error_text(code));
  e.code = code;
  return e;
}

CoreError CoreError::system(int code) {
  CoreError e = of(Kind::System, os_error_text(code));
  e.code = code;
  return e;
}

// Only the kind changes; message, code, causes and committed carry over into the moved-out value.
CoreError CoreError::as_io() && {
  kind = Kind::Io;
  return std::move(*this);
}

CoreError CoreError::no_backend_for_tier(Tier tier) {
  CoreError e = of(Kind::NoBackendForTier, {});
  e.tier = tier;
  return e;
}

// configured stays 0 for kinds whose text does not show it.
CoreError CoreError::dgx(Kind kind, uint64_t configured) {
  CoreError e = of(kind, {});
  e.configured = configured;
  return e;
}

// backend is shown only by DgxNodeMissingEndpoint; the default serves the other node kinds.
CoreError CoreError::dgx_node(Kind kind, std::string node, DgxNodeBackend backend) {
  CoreError e = of(kind, {});
  e.node = std::move(node);
  e.backend = backend;
  return e;
}

CoreError CoreError::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidType, std::move(m));
}

CoreError CoreError::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidValue, std::move(m));
}

CoreError CoreError::invalid_length(size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(length, m);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidLength, std::move(m));
}

CoreError CoreError::missing_field(std::string_view key) {
  return of(Kind::MissingField, "missing field `" + std::string(key) + "`");
}

CoreError CoreError::duplicate_field(std::string_view key) {
  return of(Kind::DuplicateField, "duplicate field `" + std::string(key) + "`");
}

namespace {

// The given name goes through append_for_message before quoting, and the accepted names are joined
// by expected_names.
std::string unknown(std::string_view what, std::string_view name, const std::string_view* names,
                    size_t count) {
  std::string m = "unknown ";
  m.append(what);
  m += " `";
  append_for_message(name, m);
  m += "`, expected ";
  m += expected_names(names, count);
  return m;
}

}  // namespace

CoreError CoreError::unknown_field(std::string_view key, const std::string_view* names,
                                   size_t count) {
  return of(Kind::UnknownField, unknown("field", key, names, count));
}

CoreError CoreError::unknown_variant(std::string_view name, const std::string_view* names,
                                     size_t count) {
  return of(Kind::UnknownVariant, unknown("variant", name, names, count));
}

void CoreError::prefix(std::string_view key) {
  // Inserting at the front lets each outer reader add its key after the inner one did:
  // prefix("port") then prefix("server") gives server.port.
  key_path.insert(key_path.begin(), std::string(key));
}

std::string CoreError::dotted_path() const {
  std::string out;
  for (size_t i = 0; i < key_path.size(); ++i) {
    // A dot goes before every key but the first.
    if (i) out.push_back('.');
    append_for_message(key_path[i], out);
  }
  return out;
}

std::string CoreError::display() const {
  switch (kind) {
    case Kind::NoBackendForTier:
      return "no backend supports tier " + std::string(tier_variant_name(tier));
    case Kind::Backend:
      return "backend error: " + message;
    case Kind::Config:
      return "config error: " + message;
    case Kind::Io:
      return "io error: " + message;
    case Kind::Json:
      return "json error: " + message;
    case Kind::DgxNoNodes:
      return "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or  ZIRM_DGX_OLLAMA_URL=<url>";
    case Kind::DgxNoActiveNode:
      return "no active DGX node selected (" + u64_text(configured) +
             " configured) — set [dgx].active_node in your config";
    case Kind::DgxNodeNotFound:
      return "DGX node " + node + " not found in config";
    case Kind::DgxNodeMissingEndpoint:
      // The backend's enum value indexes the names table, so OllamaLb reads "ollama_lb".
      return "DGX node " + node + " has no " +
             std::string(kDgxNodeBackendNames[static_cast<size_t>(backend)]) + " endpoint set";
    case Kind::DgxNoActiveModel:
      return "no active DGX model — set [dgx].active_model or ZIRM_DGX_MODEL=<model-id>";
    case Kind::DgxNodeMissingSshHost:
      return "DGX node " + node + " has no ssh_host — set it in config or via ZIRM_DGX_SSH_HOST";
    default:
      break;
  }
  // The rest: the message, then the causes of a file's failure or the key path of a reader's.
  std::string out = message;
  for (const std::string& c : causes) out += ": " + c;
  if (!key_path.empty()) out += "\nin `" + dotted_path() + "`";
  return out;
}

std::string CoreError::display(std::string_view text) const {
  // Without a span the text is not used at all.
  if (!span) return display();
  return toml::frame_message(text, *span, message);
}

}  // namespace zirm::config
