#include "journal/session_config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "codec/cbor_value.h"
#include "codec/cid.h"
#include "common/os.h"
#include "journal/settings_rows.h"
#include "json/reader.h"
#include "json/record.h"

namespace zirm::journal {

namespace {

// The budgets the run contract requires above 0; the retry budget may legitimately be 0.
constexpr uint64_t SessionConfig::*kNonzeroBudgets[] = {
    &SessionConfig::max_catalog_entries, &SessionConfig::max_fetched_bytes,
    &SessionConfig::max_dereferences,    &SessionConfig::max_navigation_calls,
    &SessionConfig::max_elapsed_ms,      &SessionConfig::max_history_nodes,
    &SessionConfig::max_record_bytes,    &SessionConfig::max_slice_bytes,
};

// The offset of the first '[' or '{' in `s` that opens deeper than `limit` levels, or npos. `s`
// is text the reader has already accepted up to the point it stopped, so strings and brackets
// can be told apart without a full parse.
size_t first_open_deeper_than(std::string_view s, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

constexpr auto kSettingsFields = fields::project<json::Codec>(kSettingsRows);
constexpr std::string_view kSettingsName = "struct SessionConfig";
constexpr auto kSettings = json::record<SessionConfig, kSettingsFields, kSettingsName>();

// json::Value as the generic CBOR tree, so the canonical encoder orders and sizes it exactly as
// the journal writes the same value. Refuses what the journal's encoder refuses: a non-finite
// float, or nesting beyond the codec's depth budget (which also bounds this recursion).
bool to_cbor(const json::Value& v, int depth, codec::CborValue& out) {
  if (depth == 0) return false;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      out = codec::CborValue::null();
      return true;
    case json::Value::Kind::Bool:
      out = codec::CborValue::boolean_of(v.as_bool());
      return true;
    case json::Value::Kind::U64:
      out = codec::CborValue::integer(false, v.as_u64());
      return true;
    case json::Value::Kind::I64:
      // Stored as -1 - arg; -(n + 1) cannot overflow for a negative n.
      out = codec::CborValue::integer(true, static_cast<uint64_t>(-(v.as_i64() + 1)));
      return true;
    case json::Value::Kind::F64:
      if (!std::isfinite(v.as_f64())) return false;
      out = codec::CborValue::float_of(v.as_f64());
      return true;
    case json::Value::Kind::String:
      out = codec::CborValue::text_of(v.as_string());
      return true;
    case json::Value::Kind::Array: {
      std::vector<codec::CborValue> items(v.as_array().size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (!to_cbor(v.as_array()[i], depth - 1, items[i])) return false;
      }
      out = codec::CborValue::list_of(std::move(items));
      return true;
    }
    case json::Value::Kind::Object: {
      std::vector<std::string> keys;
      std::vector<codec::CborValue> values;
      keys.reserve(v.as_object().size());
      values.reserve(v.as_object().size());
      for (const auto& [key, member] : v.as_object()) {
        keys.push_back(key);
        values.emplace_back();
        if (!to_cbor(member, depth - 1, values.back())) return false;
      }
      out = codec::CborValue::map_of(std::move(keys), std::move(values));
      return true;
    }
  }
  return false;
}

// The canonical DAG-CBOR bytes of a free value, or the codec's encode failure.
codec::CodecResult<std::string> canonical_json_bytes(const json::Value& v) {
  // The same text the journal's encoder gives for a value it cannot write.
  auto refused = [] {
    return err(codec::CodecError::encode("Struct value cannot be serialized."));
  };
  codec::CborValue tree;
  if (!to_cbor(v, codec::kDepthBudget, tree)) return refused();
  std::string out;
  if (!codec::encode_value(tree, out).ok()) return refused();
  return out;
}

}  // namespace

// The refusal an error earlier in the value gives keeps precedence, as it would in the run root.
json::JStatus read_free_value(const json::Codec&, json::Reader& r, void* out) {
  const size_t start = r.index();
  auto value = r.read_value();
  const std::string_view text = r.input();
  const size_t deep =
      first_open_deeper_than(text.substr(start, r.index() - start), kMaxSettingsValueDepth);
  if (deep != std::string_view::npos) {
    return err(json::error_at(text, start + deep + 1, "recursion limit exceeded"));
  }
  if (!value.ok()) return err(std::move(value).error());
  *static_cast<json::Value*>(out) = std::move(value).value();
  return Unit{};
}

json::Value settings_json(const SessionConfig& c) { return json::to_value(kSettings, c); }

bool same_settings_value(const SessionConfig& a, const SessionConfig& b) {
  return settings_json(a) == settings_json(b);
}

json::JResult<SessionConfig> session_config_from_json(std::string_view text) {
  return json::read_text(kSettings, text);
}

void write_session_config_json(const SessionConfig& c, std::string& out) {
  json::write(kSettings, c, out);
}

std::string session_config_to_json(const SessionConfig& config) {
  std::string out;
  write_session_config_json(config, out);
  return out;
}

HStatus validate_settings(const SessionConfig& c) {
  if (c.authority_context) {
    auto bytes = canonical_json_bytes(*c.authority_context);
    if (!bytes.ok()) return err(HarnessError::from_codec(bytes.error()));
    // The context is bound to the run by naming it: the authority must be its identifier.
    if (codec::cid_text(codec::structured_cid_unchecked(bytes.value())) != c.authority) {
      return err(HarnessError::access("authority context differs from its content identity"));
    }
  }
  bool empty = c.authority.empty();
  for (uint64_t SessionConfig::*budget : kNonzeroBudgets) empty = empty || c.*budget == 0;
  if (empty) {
    return err(HarnessError::access("authority and all hard budgets must be nonempty"));
  }
  if (c.hermetic && c.admitted_inputs.empty()) {
    return err(
        HarnessError::access("hermetic sessions require an explicit admitted-input contract"));
  }
  return Unit{};
}

HStatus check_record_byte_limit(const SessionConfig& c) {
  if (c.max_record_bytes == 0) {
    return err(HarnessError::budget("record bytes limit must be positive"));
  }
  return Unit{};
}

HResult<Nonce> draw_nonce(Os& os) {
  Nonce nonce{};
  int rc = os.random_bytes(nonce.data(), nonce.size());
  if (rc != 0) return err(HarnessError::storage(os_error_text(rc < 0 ? -rc : rc)));
  return nonce;
}

std::string run_root_text(const SessionConfig& config, const Nonce& nonce) {
  json::Array bytes;
  bytes.reserve(nonce.size());
  for (uint8_t b : nonce) bytes.emplace_back(uint64_t{b});
  json::Object root;
  root.emplace("configuration", settings_json(config));
  root.emplace("invocation_nonce", json::Value(std::move(bytes)));
  return json::to_text(json::Value(std::move(root)));
}

frame::RootEvent run_root_event(std::string_view root_text) {
  return frame::RootEvent{frame::RootKind::HarnessEvent, codec::raw_cid_of(root_text), 0};
}

HStatus check_run_root(const frame::RootEvent& root, std::string_view root_text,
                       const SessionConfig& config) {
  auto refused = [] {
    return err(
        HarnessError::integrity("run root does not commit its configuration and occurrence"));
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
