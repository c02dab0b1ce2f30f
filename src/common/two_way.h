// Splitting a batch of independent, pure steps across the calling thread and one helper thread.
#ifndef ZIRM_COMMON_TWO_WAY_H_
#define ZIRM_COMMON_TWO_WAY_H_

#include <cstddef>

#include "common/function_ref.h"

namespace zirm {

// Calls step(lo, hi) over [0, n) in two parts, the second on a helper thread, when n is at least
// `from`; in one call on this thread otherwise, or when no thread can be started. `step` must
// only touch what its own range owns and must not call into Python. Returns after both parts
// are done. Exhausted memory in the helper is raised again (std::bad_alloc) on this thread once
// the helper has finished; any other exception a step lets out ends the process, as it would on
// this thread.
void run_two_way(size_t n, size_t from, FunctionRef<void(size_t lo, size_t hi)> step);

}  // namespace zirm

#endif  // ZIRM_COMMON_TWO_WAY_H_
