/*
 * Turns the failures of the store, codec, frame, JSON and UTF-8 layers into one HarnessError of
 * six kinds, and renders any error as display text or as a debug form. The kind's integer value
 * indexes the prefix table for display() and the name table for both debug forms, and it indexes
 * neither table's entry by name, so each table must follow the enum's order.
 */
#include "journal/harness_error.h"

#include "common/text.h"
#include "common/utf8.h"
#include "frame/admission.h"
#include "json/json.h"

namespace zirm::journal {

namespace {
// Indexed by Kind, so Budget (index 4) shows as store::kBudgetPrefix followed by the message.
// Sharing the store's own prefixes makes a converted store error display exactly as the store
// displayed it.
constexpr std::string_view kPrefixes[] = {
    store::kStoragePrefix, "run writer conflict: ", store::kIntegrityPrefix,
    "invalid proposal: ",  store::kBudgetPrefix,    "frame access denied: ",
};
// Each of store::StoreError's kinds, in its order, as the kind of the same name (NotFound as
// Storage).
constexpr HarnessError::Kind kFromStore[] = {
    HarnessError::Kind::Storage, HarnessError::Kind::Integrity, HarnessError::Kind::Budget,
    HarnessError::Kind::Storage};
// The kind names for debug() and debug_pretty(), in Kind order.
constexpr std::string_view kNames[] = {"Storage",  "Conflict", "Integrity",
                                       "Proposal", "Budget",   "Access"};
}  // namespace

// The store's kind picks its entry of kFromStore by position, so that table must follow
// StoreError's enum order. The message is moved over unchanged.
HarnessError::HarnessError(store::StoreError e)
    : kind(kFromStore[static_cast<size_t>(e.kind)]), message(std::move(e.message)) {}

HarnessError HarnessError::from_store(const codec::CodecError& e) {
  // A backend failure loses the codec's wording and shows the operation and the detail, e.g. a
  // failing Get with "disk on fire" becomes Storage "Get: disk on fire".
  if (e.kind == codec::CodecError::Kind::Backend) {
    return storage(std::string(codec::store_operation_debug_name(e.operation)) + ": " + e.detail);
  }
  return storage(e.display());
}

HarnessError HarnessError::from_codec(const codec::CodecError& e) { return integrity(e.display()); }
HarnessError HarnessError::from_frame(const frame::FrameError& e) { return integrity(e.display()); }
HarnessError HarnessError::from_json(const json::Error& e) { return integrity(e.display()); }

HarnessError HarnessError::from_utf8(size_t valid_up_to, size_t error_len) {
  return integrity(CommonError::invalid_utf8(valid_up_to, error_len).display());
}

// With a count of 2 the message begins "decoded packet has 2 parents: ". The fixed explanation
// follows it.
HarnessError HarnessError::integrity_parents(size_t count) {
  std::string m = "decoded packet has ";
  append_u64(count, m);
  m += " parents: v0 mints a CHAIN, so a packet has zero parents (genesis) or exactly one. A node "
       "with several has no single `prior`, so it is neither genesis nor following \xe2\x80\x94 a "
       "third state no constructor can mint and no forensic reader can name.";
  return integrity(std::move(m));
}

// No separator is added between the two parts; each prefix ends with its own ": ".
std::string HarnessError::display() const {
  return std::string(kPrefixes[static_cast<size_t>(kind)]) + message;
}

// append_debug_quoted adds the quoting around the message.
std::string HarnessError::debug() const {
  std::string out(kNames[static_cast<size_t>(kind)]);
  out.push_back('(');
  append_debug_quoted(message, out);
  out.push_back(')');
  return out;
}

// For message x this gives the name, "(", a newline, four spaces, the quoted x, ",", a newline and
// ")".
std::string HarnessError::debug_pretty() const {
  std::string out(kNames[static_cast<size_t>(kind)]);
  out += "(\n    ";
  append_debug_quoted(message, out);
  out += ",\n)";
  return out;
}

}  // namespace zirm::journal
