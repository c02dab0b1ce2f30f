/*
 * Builds the reading errors of the configuration readers. Each factory fills one of the fixed
 * message templates and tags it with its kind through of(), which leaves the key path and span
 * empty. As the error passes outward through enclosing tables, readers call prefix(), so the path
 * ends up outermost-first. display() shows the message with the dotted path, and the text overload
 * frames the message at the span instead when one is set.
 */
#include "config/read_error.h"

#include "common/text.h"
#include "toml/toml_error.h"

namespace zirm::config {

ReadError ReadError::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidType, std::move(m));
}

ReadError ReadError::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidValue, std::move(m));
}

ReadError ReadError::invalid_length(size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  // The length is a count rather than text, so it goes through append_u64. For example, length 3
  // with expected "2 elements" gives "invalid length 3, expected 2 elements".
  append_u64(length, m);
  m += ", expected ";
  m.append(expected);
  return of(Kind::InvalidLength, std::move(m));
}

ReadError ReadError::missing_field(std::string_view key) {
  return of(Kind::MissingField, "missing field `" + std::string(key) + "`");
}

ReadError ReadError::duplicate_field(std::string_view key) {
  return of(Kind::DuplicateField, "duplicate field `" + std::string(key) + "`");
}

namespace {

// Shared body of unknown_field and unknown_variant. The offending name goes through
// append_for_message, so it is quoted the same way dotted_path quotes keys, and expected_names
// renders the accepted list from the pointer and count.
std::string unknown(std::string_view what, std::string_view name, const std::string_view* names, size_t count) {
  std::string m = "unknown ";
  m.append(what);
  m += " `";
  append_for_message(name, m);
  m += "`, expected ";
  m += expected_names(names, count);
  return m;
}

}  // namespace

ReadError ReadError::unknown_field(std::string_view key, const std::string_view* names,
                                   size_t count) {
  return of(Kind::UnknownField, unknown("field", key, names, count));
}

ReadError ReadError::unknown_variant(std::string_view name, const std::string_view* names,
                                     size_t count) {
  return of(Kind::UnknownVariant, unknown("variant", name, names, count));
}

// Inserting at the front lets the innermost reader prefix first. A failure under `port` inside
// `server` is prefixed with "port" and then "server", which gives the path [server, port].
void ReadError::prefix(std::string_view key) { key_path.insert(key_path.begin(), std::string(key)); }

std::string ReadError::dotted_path() const {
  std::string out;
  for (size_t i = 0; i < key_path.size(); ++i) {
    if (i) out.push_back('.');
    append_for_message(key_path[i], out);
  }
  return out;
}

std::string ReadError::display() const {
  // With no key path there is no "in" line, so a top-level error shows the bare message.
  if (key_path.empty()) return message;
  return message + "\nin `" + dotted_path() + "`";
}

std::string ReadError::display(std::string_view text) const {
  // Without a span the text cannot locate anything, so this falls back to the path form. With a
  // span the framed output shows the position and leaves out the key path.
  if (!span) return display();
  return toml::frame_message(text, *span, message);
}

}  // namespace zirm::config
