#include "common/prefault.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zirm {

void prefault_for_writing(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size < kPrefaultMinBytes) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  // A large buffer is asked for in huge pages where they can be had: its population then takes
  // one fault per 2 MiB instead of one per page, and its reads miss the translation cache less.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t huge_begin = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t huge_end = end & ~(kHuge - 1);
  if (huge_end > huge_begin)
    (void)madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  // A kernel without it says EINVAL; the pages then fault in as they are written.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zirm
