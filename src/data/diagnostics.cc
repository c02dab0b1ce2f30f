/*
 * Holds one process-wide sink pointer. Release/acquire ordering lets warn on any thread see a sink
 * installed on another thread, and null drops warnings.
 */
#include "data/internal/diagnostics.h"

#include <atomic>

namespace zirm::data {

namespace {
std::atomic<WarningSink> installed{nullptr};
}

void set_warning_sink(WarningSink sink) { installed.store(sink, std::memory_order_release); }

void warn(const Warning& w) {
  if (WarningSink sink = installed.load(std::memory_order_acquire)) sink(w);
}

}  // namespace zirm::data
