// Large buffers about to be written whole, faulted in with one call instead of a page fault per
// page: a request body or a returned text of megabytes is fresh memory from the system, and taking
// its faults one at a time costs more than writing it.
#ifndef ZIRM_COMMON_PREFAULT_H_
#define ZIRM_COMMON_PREFAULT_H_

#include <cstddef>

namespace zirm {

// Buffers smaller than this are left to fault as they are written.
inline constexpr size_t kPrefaultMinBytes = size_t{1} << 20;

// Makes the whole pages inside [data, data + size) present and writable, without changing a byte,
// where the system offers it (Linux's MADV_POPULATE_WRITE), asking for huge pages over the 2 MiB
// blocks that lie wholly inside (MADV_HUGEPAGE, which a system without them ignores); otherwise,
// or when it fails, does nothing: the pages then fault in as they are written.
void prefault_for_writing(void* data, size_t size);

}  // namespace zirm

#endif  // ZIRM_COMMON_PREFAULT_H_
