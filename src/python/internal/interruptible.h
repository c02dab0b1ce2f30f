// Core calls that wait for child processes, made so that Ctrl-C is not kept waiting with them.
#ifndef ZIRM_PYTHON_INTERNAL_INTERRUPTIBLE_H_
#define ZIRM_PYTHON_INTERNAL_INTERRUPTIBLE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>

#include "process/run.h"

namespace zirm::py {

// Runs `body`, a core call that may wait for children, with the interpreter lock held. Whenever
// one of its waits is woken (by a signal, or at the latest every process::kInterruptCheckMs), the
// interpreter's signal handlers run; once one has raised (KeyboardInterrupt, say), the wait kills
// and reaps its children, the call cleans up and returns, its result is dropped, and nullopt is
// given with the handler's exception set, for the entry to return nullptr.
template <class F>
auto interruptible(F&& body) -> std::optional<std::invoke_result_t<F&>> {
  auto handlers_raised = [] { return PyErr_CheckSignals() < 0; };
  process::InterruptCheck interrupt(handlers_raised);
  auto result = body();
  if (interrupt.fired()) return std::nullopt;
  return result;
}

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_INTERRUPTIBLE_H_
