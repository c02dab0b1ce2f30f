// The one failure value of the identifiers: a text that is no session identifier.
#ifndef ZIRM_IDENTIFIERS_IDENTIFIER_ERROR_H_
#define ZIRM_IDENTIFIERS_IDENTIFIER_ERROR_H_

#include <cstdint>
#include <string>

namespace zirm::identifiers {

struct IdentifierError {
  // The first fault found, in the order they are looked for. Callers show display().
  enum class Kind : uint8_t {
    Character,    // "invalid character: found `{c}` at {byte index}"
    Length,       // "invalid length: found {bytes}"
    GroupCount,   // "invalid group count: expected 5, found {n}"
    GroupLength,  // "invalid group length in group {g}: expected {n}, found {m}"
  };
  Kind kind = Kind::Length;
  std::string fault;  // the text above

  // "invalid session id: {fault}".
  std::string display() const { return "invalid session id: " + fault; }
};

}  // namespace zirm::identifiers

#endif  // ZIRM_IDENTIFIERS_IDENTIFIER_ERROR_H_
