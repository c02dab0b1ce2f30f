#include "common/prefault.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zirm {
namespace {

// Faulting a buffer in must never change what it holds, whatever its edges: a body or a text is
// prefaulted after part of it may already be written.
TEST(Prefault, LeavesEveryByteAsItWas) {
  for (size_t size :
       {size_t{0}, size_t{1}, kPrefaultMinBytes - 1, kPrefaultMinBytes, kPrefaultMinBytes + 4097,
        3 * kPrefaultMinBytes + 13, 9 * kPrefaultMinBytes + 13}) {
    for (size_t skip : {size_t{0}, size_t{1}, size_t{4095}}) {
      std::string buffer(size + skip, '\0');
      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131 % 251);
      const std::string before = buffer;
      prefault_for_writing(buffer.data() + skip, size);
      ASSERT_EQ(buffer, before) << size << " " << skip;
    }
  }
}

}  // namespace
}  // namespace zirm
