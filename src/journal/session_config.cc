#include "journal/session_config.h"

#include <cerrno>
#include <cstring>

#include "codec/cid.h"
#include "common/text.h"
#include "store/os.h"

namespace zirm::journal {

json::Value settings_json(const SessionConfig& c) {
  json::Object o;
  json::Array inputs;
  for (const std::string& s : c.admitted_inputs) inputs.emplace_back(s);
  o.emplace("admitted_inputs", json::Value(std::move(inputs)));
  o.emplace("authority", json::Value(c.authority));
  o.emplace("authority_context", c.authority_context.value_or(json::Value()));
  o.emplace("auxiliary", c.auxiliary);
  o.emplace("hermetic", json::Value(c.hermetic));
  o.emplace("max_catalog_entries", json::Value(c.max_catalog_entries));
  o.emplace("max_dereferences", json::Value(c.max_dereferences));
  o.emplace("max_elapsed_ms", json::Value(c.max_elapsed_ms));
  o.emplace("max_fetched_bytes", json::Value(c.max_fetched_bytes));
  o.emplace("max_history_nodes", json::Value(c.max_history_nodes));
  o.emplace("max_navigation_calls", json::Value(c.max_navigation_calls));
  o.emplace("max_record_bytes", json::Value(c.max_record_bytes));
  o.emplace("max_retries", json::Value(c.max_retries));
  o.emplace("max_slice_bytes", json::Value(c.max_slice_bytes));
  return json::Value(std::move(o));
}

store::HResult<Nonce> draw_nonce() {
  auto fill = [](void* buf, size_t n) { return store::real_os().random_bytes(buf, n); };
  return draw_nonce(fill);
}

store::HResult<Nonce> draw_nonce(FunctionRef<int(void*, size_t)> fill) {
  Nonce nonce{};
  int rc = fill(nonce.data(), nonce.size());
  if (rc != 0) return err(store::HarnessError::storage(store::os_error_text(rc < 0 ? -rc : rc)));
  return nonce;
}

std::string run_root_text(const SessionConfig& config, const Nonce& nonce) {
  std::string out = "{\"configuration\":";
  json::write_value(settings_json(config), out);
  out += ",\"invocation_nonce\":[";
  for (size_t i = 0; i < nonce.size(); ++i) {
    if (i) out.push_back(',');
    append_u64(nonce[i], out);
  }
  out += "]}";
  return out;
}

frame::RootEvent run_root_event(std::string_view root_text) {
  return frame::RootEvent{frame::RootKind::HarnessEvent, codec::raw_cid_of(root_text), 0};
}

store::HStatus check_run_root(const frame::RootEvent& root, std::string_view root_text,
                              const SessionConfig& config) {
  auto refused = [] {
    return err(store::HarnessError::integrity(
        "run root does not commit its configuration and occurrence"));
  };
  if (root.kind != frame::RootKind::HarnessEvent || root.seq != 0 ||
      root.content != codec::raw_cid_of(root_text)) {
    return refused();
  }
  auto parsed = json::parse_text(root_text);
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::Object) return refused();
  const json::Object& members = parsed->as_object();
  auto configuration = members.find("configuration");
  if (configuration == members.end() || !(configuration->second == settings_json(config))) {
    return refused();
  }
  auto nonce = members.find("invocation_nonce");
  if (nonce == members.end() || nonce->second.kind() != json::Value::Kind::Array ||
      nonce->second.as_array().size() != 32) {
    return refused();
  }
  for (const json::Value& b : nonce->second.as_array()) {
    if (b.kind() != json::Value::Kind::U64 || b.as_u64() > 255) return refused();
  }
  return Unit{};
}

}  // namespace zirm::journal
