// The run's settings as one table of field rows, read by both engines that store them: the JSON
// record engine (the settings text the host reads and writes) and the CBOR record engine (the
// settings map the journal records). Adding a setting is one row here.
#ifndef ZIRM_JOURNAL_SETTINGS_ROWS_H_
#define ZIRM_JOURNAL_SETTINGS_ROWS_H_

#include <cstdint>
#include <set>
#include <string>

#include "cbor_record/declare.h"
#include "common/field_row.h"
#include "journal/session_config.h"
#include "json/record.h"

namespace zirm::journal {

// A free value in the settings text, refused when it nests deeper than kMaxSettingsValueDepth,
// with the refusal the run root's reader would give at the bracket it would stop at.
json::JStatus read_free_value(const json::Codec&, json::Reader& r, void* out);

namespace settings_kinds {
template <class T>
using Kind = fields::Kinds<T, cbor_record::Codec, json::Codec>;

inline constexpr json::UnsignedShape kUsizeShape{UINT64_MAX, "usize", false, 8};
inline constexpr auto kJsonUsize = json::unsigned_codec<uint64_t, kUsizeShape>();
inline constexpr json::TypedCodec<json::Value> kJsonFree{
    {json::write_any_value, read_free_value, nullptr, json::any_value}};
inline constexpr auto kJsonTextSet = json::set_of(json::kText);

inline constexpr Kind<std::string> kText{{&cbor_record::kText.c, &json::kText.c}};
inline constexpr Kind<json::Value> kFree{{&cbor_record::kJson.c, &kJsonFree.c}};
// Sizes and milliseconds: one CBOR integer, named "usize" or "u64" in the text's refusals.
inline constexpr Kind<uint64_t> kUsize{{&cbor_record::kU64.c, &kJsonUsize.c}};
inline constexpr Kind<uint64_t> kU64{{&cbor_record::kU64.c, &json::kU64.c}};
inline constexpr Kind<bool> kBool{{&cbor_record::kBool.c, &json::kBool.c}};
inline constexpr Kind<std::set<std::string>> kTextSet{{&cbor_record::kTextSet.c, &kJsonTextSet.c}};
}  // namespace settings_kinds

// Every setting may be left out: a reader keeps SessionConfig{}'s value. An absent context is
// written as null and null reads as absent.
using SettingsRow = fields::FieldRow<decltype(settings_kinds::kText.c)>;
inline constexpr SettingsRow kSettingsRows[] = {
    fields::field<&SessionConfig::authority>("authority", settings_kinds::kText),
    fields::optional<&SessionConfig::authority_context>("authority_context", settings_kinds::kFree)
        .writing(fields::Writing::Always),
    fields::field<&SessionConfig::max_catalog_entries>("max_catalog_entries",
                                                       settings_kinds::kUsize),
    fields::field<&SessionConfig::max_fetched_bytes>("max_fetched_bytes", settings_kinds::kUsize),
    fields::field<&SessionConfig::max_dereferences>("max_dereferences", settings_kinds::kUsize),
    fields::field<&SessionConfig::max_navigation_calls>("max_navigation_calls",
                                                        settings_kinds::kUsize),
    fields::field<&SessionConfig::max_retries>("max_retries", settings_kinds::kUsize),
    fields::field<&SessionConfig::max_elapsed_ms>("max_elapsed_ms", settings_kinds::kU64),
    fields::field<&SessionConfig::max_history_nodes>("max_history_nodes", settings_kinds::kUsize),
    fields::field<&SessionConfig::max_record_bytes>("max_record_bytes", settings_kinds::kUsize),
    fields::field<&SessionConfig::max_slice_bytes>("max_slice_bytes", settings_kinds::kUsize),
    fields::field<&SessionConfig::auxiliary>("auxiliary", settings_kinds::kFree),
    fields::field<&SessionConfig::hermetic>("hermetic", settings_kinds::kBool),
    fields::field<&SessionConfig::admitted_inputs>("admitted_inputs", settings_kinds::kTextSet),
};

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_SETTINGS_ROWS_H_
