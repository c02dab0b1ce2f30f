// The one error value of the configuration: what loading a configuration and the core API report
// (shown to Python as the core error), the DGX configuration's refusals, the section readers'
// refusals of a value, and the failures of the configuration's files, each a kind of its own.
//
// A section reader's refusal carries the key path from the outermost table down to the failing
// value and, on the file road, the failing value's (or key's) byte range in the document; the
// loader turns it into a Config error showing it framed against the text. A failure of the files
// of a configuration (reading them, their locks, replacing them) carries the system error behind
// it, a cause chain and whether the new contents stand; the core API reports it as Io (as_io).
#ifndef ZIRM_CONFIG_CORE_ERROR_H_
#define ZIRM_CONFIG_CORE_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "toml/syntax.h"
#include "toml/toml_error.h"

namespace zirm::config {

// Declared by config/backends.h and config/machines.h, which read through this error.
enum class Tier : uint8_t;
enum class DgxNodeBackend : uint8_t;

struct CoreError {
  // In this order. Callers show the display text and decide by the kind and the other facts,
  // never by the text: the writer checks tell Number (a value the value tree cannot hold) from the
  // rest, the lock tells TooLarge and a System failure's code.
  enum class Kind : uint8_t {
    // The core API.
    NoBackendForTier,  // "no backend supports tier {tier's variant name}"
    Backend,           // "backend error: {message}"
    Config,            // "config error: {message}"
    Io,                // "io error: {the system's text}"
    Json,              // "json error: {the JSON reader's or writer's text}"
    // The DGX configuration.
    DgxNoNodes,              // "no DGX nodes configured — set ZIRM_DGX_HOST=<host>  or
                             // ZIRM_DGX_OLLAMA_URL=<url>"
    DgxNoActiveNode,         // "no active DGX node selected ({configured} configured) — set
                             // [dgx].active_node in your config"
    DgxNodeNotFound,         // "DGX node {node} not found in config"
    DgxNodeMissingEndpoint,  // "DGX node {node} has no {backend} endpoint set"
    DgxNoActiveModel,        // "no active DGX model — set [dgx].active_model or
                             // ZIRM_DGX_MODEL=<model-id>"
    DgxNodeMissingSshHost,   // "DGX node {node} has no ssh_host — set it in config or via
                             // ZIRM_DGX_SSH_HOST"
    // The section readers: the message, then a line "in `{key path}`" when there is a key path.
    InvalidType,     // "invalid type: {found}, expected {what}"
    InvalidValue,    // "invalid value: {found}, expected {what}"
    InvalidLength,   // "invalid length {n}, expected {what}"
    MissingField,    // "missing field `{key}`"
    DuplicateField,  // "duplicate field `{key}`"
    UnknownField,    // "unknown field `{key}`, expected {keys}"
    UnknownVariant,  // "unknown variant `{name}`, expected {names}"
    EnumForm,  // "wanted string or table", "wanted exactly 1 element, ...", "expected empty table",
               // ...
    Number,    // "integer number overflowed", "floating-point number overflowed"
    Untagged,  // "data did not match any variant of untagged enum {name}"
    Check,     // a record's or a field's own check
    Syntax,    // the text is not a TOML document: the parser's message
    // The writer, besides the readers' kinds it shares.
    Unwritable,  // a value TOML cannot hold as it stands: "path contains invalid UTF-8
                 // characters", or the emitter's message
    // A tier's label.
    InvalidTier,  // "invalid tier: {upper-cased text} (expected FAST|STANDARD|COMPLEX|REVIEW)"
    // The configuration's files (reading them, their locks, replacing them): the message, then
    // each cause after ": ".
    System,      // a system call failed: `code`, and the system's text
    NotRegular,  // "not a regular file"
    TooLarge,    // "file is larger than {cap} bytes"
    NotUtf8,     // "stream did not contain valid UTF-8"
    File,        // another failure of a file, its lock or its replacement: the message says it
    // A file or directory of the working directory that may not configure the caller: the reason
    // ("it belongs to uid {uid}, not to you or root", "it is writable by group or others", "it
    // leads out of {dir}").
    Untrusted,
    // A translated configuration text that does not read back to the original values: the reason.
    Untranslatable,
  };
  Kind kind = Kind::Config;
  // Backend, Config, Io, Json, the readers' and the writer's kinds, and InvalidTier.
  std::string message;
  // The readers' kinds: keys from the outermost table down to the failing value; a map entry's
  // name counts as a key, an array position does not.
  std::vector<std::string> key_path;
  // The readers' kinds, file road only: where the failing value (or the unknown key, or the entry
  // key naming an unknown variant) is written.
  std::optional<toml::Span> span;
  Tier tier{};               // NoBackendForTier
  uint64_t configured = 0;   // DgxNoActiveNode
  std::string node{};        // DgxNodeNotFound, DgxNodeMissingEndpoint, DgxNodeMissingSshHost
  DgxNodeBackend backend{};  // DgxNodeMissingEndpoint
  int code = 0;              // System, and Io made of a system call: the errno
  // The files' kinds: the texts of the causes, outermost first.
  std::vector<std::string> causes{};
  bool committed = false;  // a failed replacement: the new contents stand all the same

  static CoreError of(Kind kind, std::string message) { return {kind, std::move(message), {}, {}}; }
  static CoreError config(std::string message) { return of(Kind::Config, std::move(message)); }
  // The io kind for a failed system call (a positive errno), shown with the system's text.
  static CoreError io(int code);
  static CoreError io_text(std::string text) { return of(Kind::Io, std::move(text)); }
  // A failed system call on a file (a positive errno): System, with the system's text.
  static CoreError system(int code);
  static CoreError file(std::string message) { return of(Kind::File, std::move(message)); }
  // A file's failure as the core API reports it: Io with the same message and code.
  CoreError as_io() &&;
  static CoreError no_backend_for_tier(Tier tier);
  // DgxNoNodes, DgxNoActiveModel; DgxNoActiveNode with the number of nodes configured.
  static CoreError dgx(Kind kind, uint64_t configured = 0);
  // DgxNodeNotFound, DgxNodeMissingSshHost, and DgxNodeMissingEndpoint naming `backend`.
  static CoreError dgx_node(Kind kind, std::string node, DgxNodeBackend backend = {});

  // The section readers' refusals.
  static CoreError invalid_type(std::string_view found, std::string_view expected);
  static CoreError invalid_value(std::string_view found, std::string_view expected);
  static CoreError invalid_length(size_t length, std::string_view expected);
  static CoreError missing_field(std::string_view key);
  static CoreError duplicate_field(std::string_view key);
  // `names` is the list of accepted keys or spellings, in declaration order.
  static CoreError unknown_field(std::string_view key, const std::string_view* names, size_t count);
  static CoreError unknown_variant(std::string_view name, const std::string_view* names,
                                   size_t count);
  // The parser's refusal of a text, at its span.
  static CoreError syntax(const toml::Error& e) { return {Kind::Syntax, e.message, {}, e.span}; }

  // Puts the key under which the failing value was found in front of the key path.
  void prefix(std::string_view key);
  // The key path joined by dots, each key as messages quote it.
  std::string dotted_path() const;
  // The text of the kind; for a reader's kind the message, then a line "in `{key path}`" when
  // there is a key path; for a file's kind the message, then each cause after ": ".
  std::string display() const;
  // Against the text of the document the error came from: framed at its span ("TOML parse error
  // at line {}, column {}", the line with a mark, the message) when it has one, display()
  // otherwise.
  std::string display(std::string_view text) const;
};

template <class T>
using CoreResult = Result<T, CoreError>;
using CoreStatus = Status<CoreError>;

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_CORE_ERROR_H_
