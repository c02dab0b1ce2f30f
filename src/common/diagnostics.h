// Structured diagnostics: an event has a level, a target named after the module, a message and
// named fields. The library installs no sink, so events are dropped; a host or a test may install
// one. The sink is one process-wide pointer, set before the calls that emit and not changed while
// they run.
#ifndef ZIRM_COMMON_DIAGNOSTICS_H_
#define ZIRM_COMMON_DIAGNOSTICS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirm {

struct Diagnostic {
  std::string_view level;   // "warn" or "info"
  std::string_view target;  // e.g. "zirm_tools::patch", "zirm_core::config::backend"
  std::string_view message;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

using DiagnosticSink = void (*)(const Diagnostic&);

// Returns the sink that was installed before; nullptr drops events.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);
void emit(const Diagnostic& event);

}  // namespace zirm

#endif  // ZIRM_COMMON_DIAGNOSTICS_H_
