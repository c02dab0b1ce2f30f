#include "config/migrate.h"

#include <algorithm>
#include <atomic>

#include "common/text.h"
#include "config/internal/config_lock.h"
#include "toml/document.h"
#include "toml/edit.h"
#include "toml/emit.h"
#include "toml/value.h"

namespace zirm::config {

namespace {

using toml::EditDocument;
using Path = std::vector<std::string>;

// Set, once and for the process, the first time a migration cannot take its lock.
std::atomic<bool> g_lock_warned{false};

struct Level {
  std::string_view old_name;
  std::string_view new_name;
};
constexpr Level kLevels[] = {{"relaxed", "patient"},
                             {"standard", "measured"},
                             {"insistent", "decisive"},
                             {"relentless", "eager"}};

const Level* old_level(std::string_view text) {
  for (const Level& l : kLevels) {
    if (l.old_name == text) return &l;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

Path child(const Path& p, const std::string& k) {
  Path out = p;
  out.push_back(k);
  return out;
}

// Renames one old level where it is written; anything else stays.
bool translate_level(EditDocument& doc, const Path& path, const std::string& shown,
                     std::vector<std::string>& changes) {
  std::optional<std::string> text = doc.string_at(path);
  const Level* level = text ? old_level(*text) : nullptr;
  if (level == nullptr) return true;
  if (!doc.set_string(path, level->new_name).ok()) return false;
  changes.push_back("tenacity." + shown + " '" + std::string(level->old_name) + "' -> initiative." +
                    shown + " '" + std::string(level->new_name) + "'");
  return true;
}

// Merges the keys `keys` of the table at `from` into the table at `to`: a key `to` lacks moves
// there; a key both hold is merged again when both are tables, and otherwise dropped in favour of
// what `to` holds. The comments of what is dropped, or of what cannot stand where it goes, gather
// in `comments`. False when a table would meet a value.
bool merge_into(EditDocument& doc, const Path& from, const std::vector<std::string>& keys,
                const Path& to, std::string& comments) {
  if (!doc.table_like(to)) return false;
  for (const std::string& k : keys) {
    const Path source = child(from, k), target = child(to, k);
    if (!contains(doc.keys(to), k)) {
      if (!doc.move(source, target, &comments).ok()) return false;
      continue;
    }
    doc.comments_of(source, comments);
    if (doc.table_like(source)) {
      if (!merge_into(doc, source, doc.keys(source), target, comments)) return false;
      if (doc.form(source) == EditDocument::Form::Absent) continue;  // nothing of it is left
    }
    if (!doc.remove(source, nullptr).ok()) return false;
  }
  return true;
}

// --- The check of a translation. ---

std::optional<toml::Value> value_of(const toml::Document& doc, std::string_view key,
                                    std::string* failure) {
  std::optional<toml::Item> item = doc.root().find(key);
  if (!item) return std::nullopt;
  auto v = toml::to_value(*item);
  if (!v.ok()) {
    *failure = v.error().message;
    return std::nullopt;
  }
  return std::move(v).value();
}

void rename_level(toml::Value& v) {
  if (v.kind() != toml::ValueKind::String) return;
  if (const Level* l = old_level(v.text())) v = toml::Value::string(std::string(l->new_name));
}

// `from` merged into `into`, what `into` holds winning; false when a table meets a value.
bool merge_values(toml::Value& into, toml::Value from) {
  if (into.kind() != toml::ValueKind::Table || from.kind() != toml::ValueKind::Table) return false;
  for (auto& [k, v] : from.table()) {
    auto it = into.table().find(k);
    if (it == into.table().end()) {
      into.table().emplace(k, std::move(v));
    } else if (v.kind() == toml::ValueKind::Table && !merge_values(it->second, std::move(v))) {
      return false;
    }
  }
  return true;
}

std::string joined(const std::vector<std::string>& changes) {
  std::string out;
  for (size_t i = 0; i < changes.size(); ++i) out += (i ? ", " : "") + changes[i];
  return out;
}

// The documented changes made to the values of `tenacity` and `initiative`: `default` and
// `families` move into `initiative` (what it holds winning) with their old levels renamed, and a
// `tenacity` left empty goes. False when a table would meet a value.
bool apply_documented_changes(std::optional<toml::Value>& tenacity,
                              std::optional<toml::Value>& initiative) {
  if (!tenacity || tenacity->kind() != toml::ValueKind::Table) return false;
  toml::Table moved;
  for (const char* k : {"default", "families"}) {
    auto it = tenacity->table().find(k);
    if (it == tenacity->table().end()) continue;
    moved.emplace(k, std::move(it->second));
    tenacity->table().erase(it);
  }
  if (auto d = moved.find("default"); d != moved.end()) rename_level(d->second);
  if (auto f = moved.find("families");
      f != moved.end() && f->second.kind() == toml::ValueKind::Table) {
    for (auto& [k, v] : f->second.table()) rename_level(v);
  }
  if (tenacity->table().empty()) tenacity.reset();
  if (!initiative) {
    initiative = toml::Value(std::move(moved));
    return true;
  }
  return merge_values(*initiative, toml::Value(std::move(moved)));
}

// The values that a correct translation of `original` holds, as TOML text: what is loaded in
// place of a translation that failed its check. None when the original's values cannot be held.
std::optional<std::string> expected_text(std::string_view original) {
  auto doc = toml::Document::parse(std::string(original));
  if (!doc.ok()) return std::nullopt;
  auto all = toml::to_value(doc.value());
  if (!all.ok()) return std::nullopt;
  toml::Table& root = all->table();
  auto take = [&root](const char* key) -> std::optional<toml::Value> {
    auto it = root.find(key);
    if (it == root.end()) return std::nullopt;
    toml::Value v = std::move(it->second);
    root.erase(it);
    return v;
  };
  std::optional<toml::Value> tenacity = take("tenacity"), initiative = take("initiative");
  if (!apply_documented_changes(tenacity, initiative)) return std::nullopt;
  if (tenacity) root.emplace("tenacity", std::move(*tenacity));
  root.emplace("initiative", std::move(*initiative));
  auto text = toml::emit(all.value());
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::string shown_path(const std::string& path) { return escaped(path); }

Err<CoreError> untranslatable(std::string reason) {
  return err(CoreError::of(CoreError::Kind::Untranslatable, std::move(reason)));
}

// Every top-level key but `tenacity` and `initiative` holds the same values in both roots.
CoreStatus check_untouched_keys(const toml::Item& a, const toml::Item& b) {
  auto kept = [](std::string_view k) { return k != "tenacity" && k != "initiative"; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (!kept(a.key(i))) continue;
    std::optional<toml::Item> other = b.find(a.key(i));
    if (!other || !toml::same_values(a.member(i), *other))
      return untranslatable("`" + for_message(a.key(i)) + "` changed");
  }
  for (size_t i = 0; i < b.size(); ++i) {
    if (kept(b.key(i)) && !a.find(b.key(i)))
      return untranslatable("`" + for_message(b.key(i)) + "` appeared");
  }
  return Unit{};
}

}  // namespace

std::optional<Translation> translate_psyche_labels(std::string_view text) {
  // A key can only spell `tenacity` as it stands or through a basic string's \u or \U escapes:
  // text without either has nothing to translate, and is spared the lossless parse.
  const auto has = [text](std::string_view s) { return text.find(s) != std::string_view::npos; };
  if (!has("tenacity") && !has("\\u") && !has("\\U")) return std::nullopt;
  auto parsed = EditDocument::parse(std::string(text));
  if (!parsed.ok()) return std::nullopt;
  EditDocument& doc = parsed.value();
  const Path tenacity{"tenacity"}, initiative{"initiative"};
  using Form = EditDocument::Form;
  const Form existing = doc.form(initiative);
  if (existing == Form::Value || existing == Form::ArrayOfTables) return std::nullopt;
  if (!doc.table_like(tenacity)) return std::nullopt;
  const std::vector<std::string> keys = doc.keys(tenacity);
  std::vector<std::string> moving;
  for (const char* k : {"default", "families"}) {
    if (contains(keys, k)) moving.emplace_back(k);
  }
  if (moving.empty()) return std::nullopt;
  const bool whole = moving.size() == keys.size();

  Translation out;
  if (contains(keys, "default") &&
      !translate_level(doc, child(tenacity, "default"), "default", out.changes)) {
    return std::nullopt;
  }
  const Path families = child(tenacity, "families");
  if (contains(keys, "families") && doc.table_like(families)) {
    for (const std::string& k : doc.keys(families)) {
      if (!translate_level(doc, child(families, k), "families." + for_message(k), out.changes))
        return std::nullopt;
    }
  }

  std::string comments;
  if (existing == Form::Absent) {
    if (whole) {
      if (!doc.move(tenacity, initiative, nullptr).ok()) return std::nullopt;
    } else {
      for (const std::string& k : moving) {
        if (!doc.move(child(tenacity, k), child(initiative, k), nullptr).ok()) return std::nullopt;
      }
    }
  } else {
    if (contains(keys, "default") && contains(doc.keys(initiative), "default")) {
      out.changes.emplace_back("kept the existing [initiative] default");
    }
    if (whole) doc.comments_of(tenacity, comments);
    if (!merge_into(doc, tenacity, whole ? keys : moving, initiative, comments))
      return std::nullopt;
    if (whole && doc.form(tenacity) != Form::Absent && !doc.remove(tenacity, nullptr).ok())
      return std::nullopt;
  }
  if (!comments.empty()) doc.set_trailer("\n" + comments + doc.trailer());
  out.text = doc.render();
  return out;
}

CoreStatus check_translation(std::string_view original, std::string_view translated) {
  auto before = toml::Document::parse(std::string(original));
  if (!before.ok()) return untranslatable("the original text is no TOML");
  auto after = toml::Document::parse(std::string(translated));
  if (!after.ok())
    return untranslatable("the translated text is no TOML: " + after.error().message);
  ZIRM_TRY(check_untouched_keys(before->root(), after->root()));
  // What tenacity and initiative hold after a correct translation.
  std::string failure;
  std::optional<toml::Value> tenacity = value_of(before.value(), "tenacity", &failure);
  std::optional<toml::Value> initiative = value_of(before.value(), "initiative", &failure);
  if (!failure.empty()) return untranslatable("cannot check: " + failure);
  if (!apply_documented_changes(tenacity, initiative))
    return untranslatable("nothing to translate");
  std::optional<toml::Value> tenacity_now = value_of(after.value(), "tenacity", &failure);
  std::optional<toml::Value> initiative_now = value_of(after.value(), "initiative", &failure);
  if (!failure.empty()) return untranslatable("cannot check: " + failure);
  if (tenacity_now != tenacity) return untranslatable("`tenacity` does not hold what it should");
  if (initiative_now != initiative)
    return untranslatable("`initiative` does not hold what it should");
  return Unit{};
}

CoreResult<std::string> migrate_config_file(Os& os, const std::string& path, bool may_rewrite,
                                            Notices& notices, Translator translate) {
  ZIRM_ASSIGN_OR_RETURN(std::string first, read_text_file(os, path, kMaxConfigFileBytes));
  std::optional<Translation> translation = translate(first);
  if (!translation) return first;
  const std::string config = "config " + shown_path(path);
  const std::string changes = joined(translation->changes);
  auto warn = [&](std::string text) {
    notices.push_back(Notice{Severity::Warning, "zirm: warning: " + std::move(text)});
  };
  const std::string in_memory =
      config + " uses old psyche labels (" + changes +
      "); loading translated original text in memory, the file is unchanged";
  if (!may_rewrite) {
    warn(in_memory);
    return std::move(translation->text);
  }
  // The file is written only when its translation reads back right; else the values a right
  // translation holds are loaded, and failing that the text as it stands.
  if (CoreStatus checked = check_translation(first, translation->text); !checked.ok()) {
    std::optional<std::string> fallback = expected_text(first);
    warn(in_memory + ", since the edited text did not read back to the original values (" +
         checked.error().message + ")");
    return fallback ? std::move(*fallback) : std::move(first);
  }

  auto target = resolve_replace_target(os, path);
  std::optional<ConfigLock> lock;
  std::string lock_failure;
  if (target.ok()) {
    auto taken = acquire_lock_file(os, lock_path_for(target.value()));
    if (taken.ok()) {
      lock.emplace(std::move(taken).value());
    } else {
      lock_failure = taken.error().display();
    }
  } else {
    lock_failure = target.error().display();
  }
  if (!lock) {
    std::string text = in_memory;
    if (!g_lock_warned.exchange(true))
      text += "; cannot lock " + config + " for migration: " + lock_failure;
    warn(std::move(text));
    return std::move(translation->text);
  }

  auto second = read_text_file(os, target.value(), kMaxConfigFileBytes);
  if (!second.ok()) {
    warn("cannot re-read " + config + " before migration: " + second.error().message +
         "; loading translated original text (" + changes + "), the file is unchanged");
    return std::move(translation->text);
  }
  if (second.value() != first) {
    std::optional<Translation> latest = translate(second.value());
    warn(config + " changed during migration; loading latest text in memory" +
         (latest ? " (" + joined(latest->changes) + ")" : std::string()) +
         ", the file is unchanged");
    return latest ? std::move(latest->text) : std::move(second).value();
  }
  auto written = durable_replace(os, target.value(), translation->text);
  if (!written.ok()) {
    warn(config + " uses old psyche labels (" + changes +
         "); loading translated original text, but migration write did not complete: " +
         written.error().display());
  } else {
    notices.push_back(Notice{Severity::Info, "zirm: migrated " + config + ": " + changes +
                                                 "; loaded translated original text"});
  }
  return std::move(translation->text);
}

}  // namespace zirm::config
