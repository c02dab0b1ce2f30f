// Session identifiers (UUIDs), model identifiers, and the stable hashes of both. Plain values and
// pure functions but new_session_id, which reads the kernel's random source through the OS seam.
#ifndef ZIRM_IDENTIFIERS_IDENTIFIERS_H_
#define ZIRM_IDENTIFIERS_IDENTIFIERS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "common/result.h"
#include "identifiers/identifier_error.h"

namespace zirm::identifiers {

struct SessionId {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const SessionId&) const = default;
};

// A random UUID of version 4 and the RFC 4122 variant, or the random source's failure (a
// positive errno).
Result<SessionId, int> new_session_id(Os& os);
// Any UUID, in one of the forms: 32 hexadecimal digits; the hyphenated form (groups of 8, 4, 4,
// 4 and 12 digits); that form between braces; "urn:uuid:" and that form. Digits in either case.
// Refused with the first fault (identifier_error.h): "invalid character: found `{c}` at {byte
// index}", "invalid group count: expected 5, found {n}", "invalid group length in group {g}:
// expected {n}, found {m}" or "invalid length: found {bytes}".
Result<SessionId, IdentifierError> parse_session_id(std::string_view text);
// The hyphenated form in lower case.
std::string session_id_text(const SessionId& id);
// The first eight bytes as a little-endian signed number, -1 made -2 (Python's hash of a value
// may not be -1).
int64_t session_id_hash(const SessionId& id);
// The 64-bit FNV-1a hash of the text's bytes as a signed number, -1 made -2.
int64_t model_id_hash(std::string_view id);

// A model's identifier as the host names it, kept for the audit trail: any text, compared by its
// bytes and hashed with model_id_hash.
struct ModelId {
  std::string id;
  bool operator==(const ModelId&) const = default;
};

}  // namespace zirm::identifiers

#endif  // ZIRM_IDENTIFIERS_IDENTIFIERS_H_
