// The run's settings: their defaults, their validation, the JSON text the host reads and writes
// them in, the JSON value the run root commits them as, and the run root text that commits them
// together with a fresh nonce.
//
// Everything here is a pure function of its arguments (draw_nonce reads the kernel's random
// source through the Os it is given) and may be called from any thread.
#ifndef ZIRM_JOURNAL_SESSION_CONFIG_H_
#define ZIRM_JOURNAL_SESSION_CONFIG_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "codec/cbor.h"
#include "common/os.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "json/json.h"

namespace zirm::journal {

struct SessionConfig {
  // The member initializers are the defaults of a new session; a settings text that leaves a
  // member out takes its initializer.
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

// The value form of the settings: a JSON object with the fourteen keys (ascending key order when
// written); `authority_context` is null when absent, `admitted_inputs` an ascending array of
// strings. This is what the run root commits and what a restore compares.
json::Value settings_json(const SessionConfig& config);

// Whether two settings have equal value forms. Unlike operator==, an absent authority context
// and one holding JSON null compare equal, because both are committed as null; numbers compare by
// representation as well as value (1 and 1.0 differ).
bool same_settings_value(const SessionConfig& a, const SessionConfig& b);

// How deeply `auxiliary` and `authority_context` may nest (a scalar counts 0, `[]` 1). Both are
// kept twice and read back on restore: in the run root text, two containers down
// ({"configuration":{"auxiliary":...}}) under json::kMaxDepth; and in the run's journal node, four
// maps down (node, record, run body, settings) under the canonical codec's depth budget, where
// every container costs two units and the innermost scalar one. Anything deeper would make a run
// that cannot be created or cannot be restored.
inline constexpr int kMaxSettingsValueDepth =
    std::min(json::kMaxDepth - 2, (codec::kDepthBudget - 2 * 4 - 1) / 2);

// Reads a settings text: one object (members in any order) or array (members in declaration
// order, possibly fewer) with only white space around it; every member left out takes its
// default, so "{}" and "[]" give SessionConfig{}. Keys are matched exactly; an unknown or
// repeated key, a value of the wrong type, a negative budget, any syntax error, and a free value
// nested deeper than kMaxSettingsValueDepth are refused with the JSON reader's error and the
// position at which reading stopped. Makes no value checks (see validate_settings).
json::JResult<SessionConfig> session_config_from_json(std::string_view text);

// The text form: compact JSON, the fourteen members in declaration order, free values with their
// object keys in ascending byte order. Reads back to settings with the same value form (a context
// holding JSON null reads back absent).
std::string session_config_to_json(const SessionConfig& config);
void write_session_config_json(const SessionConfig& config, std::string& out);

// The run contract's checks, first failure wins:
//  1. a present authority context must be encodable as canonical DAG-CBOR (else Integrity with
//     the encoder's text) and `authority` must be the text of its structured identifier (else
//     Access "authority context differs from its content identity");
//  2. `authority` must be nonempty and every budget but `max_retries` above 0 (else Access
//     "authority and all hard budgets must be nonempty");
//  3. a hermetic run must name its admitted inputs (else Access "hermetic sessions require an
//     explicit admitted-input contract").
HStatus validate_settings(const SessionConfig& config);

// A store cannot be opened with a record byte limit of 0: Budget "record bytes limit must be
// positive". Store creators check this before they create anything and before validate_settings.
HStatus check_record_byte_limit(const SessionConfig& config);

using Nonce = std::array<uint8_t, 32>;

// 32 bytes from the kernel's random source, read through `os` (Os::random_bytes). A failure of the
// source is returned as a Storage error with the system's message, never replaced by a weaker
// source.
HResult<Nonce> draw_nonce(Os& os);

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
HStatus check_run_root(const frame::RootEvent& root, std::string_view root_text,
                       const SessionConfig& config);

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_SESSION_CONFIG_H_
