/*
 * Keeps the single process-wide sink in an atomic pointer. emit calls the sink when one is set and
 * drops the event when it is null.
 */
#include "common/diagnostics.h"

#include <atomic>

namespace zirm {

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) { return g_sink.exchange(sink); }

void emit(const Diagnostic& event) {
  if (DiagnosticSink sink = g_sink.load(std::memory_order_acquire)) sink(event);
}

}  // namespace zirm
