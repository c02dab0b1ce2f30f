/*
 * Turns one diagnostic event into a JSON object and hands events to a single process-wide sink.
 * The sink may be swapped from any thread; while none is set, emit drops each event.
 */
#include "tools/diagnostics.h"

#include <atomic>

#include "json/json.h"

namespace zirm::tools {

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}  // namespace

std::string Diagnostic::to_json() const {
  json::Object field_values;
  // insert_or_assign keeps the last value when a field name appears twice.
  for (const auto& [name, value] : fields) field_values.insert_or_assign(std::string(name), json::Value(std::string(value)));
  json::Object event;
  event.emplace("level", json::Value(std::string(level)));
  event.emplace("target", json::Value(std::string(target)));
  event.emplace("message", json::Value(std::string(message)));
  event.emplace("fields", json::Value(std::move(field_values)));
  return json::to_text(json::Value(std::move(event)));
}

// Returns the previous sink, so a caller can put it back.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) { return g_sink.exchange(sink); }

void emit(const Diagnostic& event) {
  if (DiagnosticSink sink = g_sink.load(std::memory_order_acquire)) sink(event);
}

}  // namespace zirm::tools
