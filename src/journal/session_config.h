// The run's settings as the journal records them: the settings record inside the `run` record,
// their JSON form, and the run root text that commits them together with a fresh nonce.
//
// Validation of the settings and the choice of defaults for a new session belong to the harness
// session; the member initializers here are the values a recorded settings map falls back to when
// the journal reader finds a setting missing.
#ifndef ZIRM_JOURNAL_SESSION_CONFIG_H_
#define ZIRM_JOURNAL_SESSION_CONFIG_H_

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "frame/event.h"
#include "json/json.h"
#include "store/harness_error.h"

namespace zirm::journal {

struct SessionConfig {
  std::string authority = "local-session";
  std::optional<json::Value> authority_context;  // absent and JSON null are written alike
  uint64_t max_catalog_entries = 64;
  uint64_t max_fetched_bytes = 4194304;
  uint64_t max_dereferences = 32;
  uint64_t max_navigation_calls = 8;
  uint64_t max_retries = 2;
  uint64_t max_elapsed_ms = 30000;
  uint64_t max_history_nodes = 100000;
  uint64_t max_record_bytes = 67108864;
  uint64_t max_slice_bytes = 16384;
  json::Value auxiliary;  // JSON null unless set
  bool hermetic = false;
  std::set<std::string> admitted_inputs;  // ascending byte order, no repeats

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The journal layout version every new run writes.
inline constexpr uint32_t kJournalSchema = 2;

// The settings as a JSON object with the fourteen keys (ascending key order when written);
// `authority_context` is null when absent, `admitted_inputs` an ascending array of strings.
json::Value settings_json(const SessionConfig& config);

using Nonce = std::array<uint8_t, 32>;

// 32 bytes from the kernel's random source. `fill` returns 0 when it filled the whole buffer and
// a negated errno otherwise; the default reads getrandom(2), retrying interrupted and short reads.
// A failure of the source is returned as a Storage error with the system's message, never
// replaced by a weaker source.
store::HResult<Nonce> draw_nonce();
store::HResult<Nonce> draw_nonce(FunctionRef<int(void*, size_t)> fill);

// The run root text: compact JSON {"configuration":<settings_json>,"invocation_nonce":[32 ints]}
// with every object's keys in ascending byte order.
std::string run_root_text(const SessionConfig& config, const Nonce& nonce);

// The run's root event over the run root text: harness_event, seq 0, content the text's raw
// identifier.
frame::RootEvent run_root_event(std::string_view root_text);

// Checks a restored run's root: the event must be a harness_event with seq 0 whose content names
// `root_text`, the text's `configuration` must equal settings_json(config) and its
// `invocation_nonce` must be 32 integers from 0 to 255. Any failure is the Integrity error
// "run root does not commit its configuration and occurrence".
store::HStatus check_run_root(const frame::RootEvent& root, std::string_view root_text,
                              const SessionConfig& config);

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_SESSION_CONFIG_H_
