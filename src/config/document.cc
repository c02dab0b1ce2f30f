/*
 * Turns the configuration document into a Config and back: both read_config overloads hand their
 * root to the one kConfig record reader, config_text emits the written tree as TOML, and each
 * built-in configuration holds only the default backend.
 */
#include "config/document.h"

#include "config/environment.h"
#include "toml/emit.h"

namespace zirm::config {

CoreResult<Config> read_config(const toml::Document& doc) {
  return read(kConfig, Node(doc.root()));
}

CoreResult<Config> read_config(const toml::Value& tree) { return read(kConfig, Node(tree)); }

CoreResult<toml::Value> write_config(const Config& config) { return write(kConfig, config); }

CoreResult<std::string> config_text(const Config& config) {
  ZIRM_ASSIGN_OR_RETURN(toml::Value tree, write_config(config));
  auto text = toml::emit(tree);
  if (!text.ok()) return err(CoreError::of(CoreError::Kind::Unwritable, text.error().message));
  return std::move(text).value();
}

Config builtin_config(std::optional<std::string_view> ollama_host) {
  Config c;
  c.backends.push_back(default_backend_entry(ollama_host));
  return c;
}

Config builtin_config_from_environment(Os& os) {
  // Named, so the scope lasts until the backend entry below has read OLLAMA_HOST; a temporary
  // would end first.
  const OsEnvironmentScope environment(os);
  Config c;
  c.backends.push_back(default_backend_entry_from_environment());
  return c;
}

}  // namespace zirm::config
