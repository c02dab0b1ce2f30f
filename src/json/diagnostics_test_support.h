// Tests record the diagnostics a call emits as compact JSON objects, so that one comparison checks
// the level, target, message and every field.
#ifndef ZIRM_JSON_DIAGNOSTICS_TEST_SUPPORT_H_
#define ZIRM_JSON_DIAGNOSTICS_TEST_SUPPORT_H_

#include <string>
#include <utility>

#include "common/diagnostics.h"
#include "json/json.h"

namespace zirm::testing {

// {"fields":{name: value, ...},"level":..,"message":..,"target":..}
inline std::string event_json(const Diagnostic& d) {
  json::Object fields;
  for (const auto& [name, value] : d.fields)
    fields.insert_or_assign(std::string(name), json::Value(std::string(value)));
  json::Object event;
  event.emplace("level", json::Value(std::string(d.level)));
  event.emplace("target", json::Value(std::string(d.target)));
  event.emplace("message", json::Value(std::string(d.message)));
  event.emplace("fields", json::Value(std::move(fields)));
  return json::to_text(json::Value(std::move(event)));
}

}  // namespace zirm::testing

#endif  // ZIRM_JSON_DIAGNOSTICS_TEST_SUPPORT_H_
