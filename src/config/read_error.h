// The reading error of the configuration section readers: one message from a fixed set of
// templates, the key path from the outermost table down to the failing value, and, on the file
// road, the failing value's (or key's) byte range in the document.
#ifndef ZIRM_CONFIG_READ_ERROR_H_
#define ZIRM_CONFIG_READ_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "toml/syntax.h"
#include "toml/toml_error.h"

namespace zirm::config {

struct ReadError {
  // In this order; callers show the display text, they do not branch on the kind.
  enum class Kind : uint8_t {
    InvalidType,     // "invalid type: {found}, expected {what}"
    InvalidValue,    // "invalid value: {found}, expected {what}"
    InvalidLength,   // "invalid length {n}, expected {what}"
    MissingField,    // "missing field `{key}`"
    DuplicateField,  // "duplicate field `{key}`"
    UnknownField,    // "unknown field `{key}`, expected {keys}"
    UnknownVariant,  // "unknown variant `{name}`, expected {names}"
    EnumForm,        // "wanted string or table", "wanted exactly 1 element, ...", "expected empty table", ...
    Number,          // "integer number overflowed", "floating-point number overflowed"
    Untagged,        // "data did not match any variant of untagged enum {name}"
    Check,           // a record's or a field's own check
    Syntax,          // the text is not a TOML document: the parser's message
  };
  Kind kind = Kind::InvalidType;
  std::string message;
  // Keys from the outermost table down to the failing value; a map entry's name counts as a key,
  // an array position does not.
  std::vector<std::string> key_path;
  // File road only: where the failing value (or the unknown key, or the entry key naming an
  // unknown variant) is written.
  std::optional<toml::Span> span;

  static ReadError invalid_type(std::string_view found, std::string_view expected);
  static ReadError invalid_value(std::string_view found, std::string_view expected);
  static ReadError invalid_length(size_t length, std::string_view expected);
  static ReadError missing_field(std::string_view key);
  static ReadError duplicate_field(std::string_view key);
  // `names` is the list of accepted keys or spellings, in declaration order.
  static ReadError unknown_field(std::string_view key, const std::string_view* names, size_t count);
  static ReadError unknown_variant(std::string_view name, const std::string_view* names,
                                   size_t count);
  static ReadError of(Kind kind, std::string message) { return {kind, std::move(message), {}, {}}; }
  // The parser's refusal of a text, at its span.
  static ReadError syntax(const toml::Error& e) { return {Kind::Syntax, e.message, {}, e.span}; }

  // Puts the key under which the failing value was found in front of the key path.
  void prefix(std::string_view key);
  // The key path joined by dots, each key as messages quote it.
  std::string dotted_path() const;
  // The message, then a line "in `{key path}`" when there is a key path.
  std::string display() const;
  // Against the text of the document the error came from: framed at its span ("TOML parse error
  // at line {}, column {}", the line with a mark, the message) when it has one, display()
  // otherwise.
  std::string display(std::string_view text) const;
};

template <class T>
using ReadResult = Result<T, ReadError>;
using ReadStatus = Status<ReadError>;

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_READ_ERROR_H_
