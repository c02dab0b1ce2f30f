// Migration of old configuration text: a top-level `tenacity` table whose levels are named
// relaxed, standard, insistent and relentless becomes `initiative` with patient, measured,
// decisive and eager, edited in place through the lossless editor (toml/edit.h) so that every
// comment and every byte it does not touch stays as written.
//
// A file is translated first and locked only when there is something to write. The caller says
// whether the file may be rewritten; when it may, the translated text must read back to the
// original values with exactly the documented changes before the file is locked, read again,
// compared with what was translated, and replaced durably (config_lock.h). Whatever happens, the
// caller gets the text to load, and notices say what became of the file.
//
// Notices are lines for the user, handed to the caller in the order they arise. The only state
// kept between calls is the process-wide flag that makes a failure to lock mentioned once.
#ifndef ZIRM_CONFIG_MIGRATE_H_
#define ZIRM_CONFIG_MIGRATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "config/config_file.h"
#include "config/core_error.h"

namespace zirm::config {

enum class Severity : uint8_t { Info, Warning };

// One line for the user, its prefix ("zirm: " or "zirm: warning: ") included.
struct Notice {
  Severity severity = Severity::Info;
  std::string text;
  bool operator==(const Notice&) const = default;
};
// Where notices go: each appended as it arises.
using Notices = std::vector<Notice>;

// A translated text and its changes, in the order they were made: "tenacity.{path} '{old}' ->
// initiative.{path} '{new}'" per level translated, and "kept the existing [initiative] default"
// when an existing `initiative.default` wins over the old one.
struct Translation {
  std::string text;
  std::vector<std::string> changes;
};

// The translation of `text`, or none when there is nothing to translate: the text is no TOML, it
// has no table-like `tenacity` holding `default` or `families`, its `initiative` is a plain
// value, or the two tables cannot be merged (a table where the other has a value).
std::optional<Translation> translate_psyche_labels(std::string_view text);

// Whether `translated` holds the values of `original` with exactly the documented changes: the
// old levels renamed, `default` and `families` moved from `tenacity` into `initiative` (existing
// values of `initiative` winning), and every other value as it was. Fails with Untranslatable and
// the reason.
CoreStatus check_translation(std::string_view original, std::string_view translated);

using Translator = std::optional<Translation> (*)(std::string_view);

// The text to load from the configuration file at `path` (as the caller names it), migrated when
// it needs to be: translated in memory, and rewritten when `may_rewrite` and the lock is taken.
// Fails only when the file cannot be read (read_text_file's failures). `translate` is the
// translation (tests replace it).
CoreResult<std::string> migrate_config_file(Os& os, const std::string& path, bool may_rewrite,
                                            Notices& notices,
                                            Translator translate = translate_psyche_labels);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_MIGRATE_H_
