// What the harnesses share: a property violation stops the run with its name, and libFuzzer keeps
// the input that caused it.
#ifndef ZIRM_FUZZ_PROPERTY_H_
#define ZIRM_FUZZ_PROPERTY_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zirm::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

// A small generator seeded from the input, so that a failing input replays the same choices.
class Rng {
 public:
  explicit Rng(std::string_view seed) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 0x100000001b3ULL;
  }
  uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [1, max].
  size_t between_one_and(size_t max) { return 1 + static_cast<size_t>(next() % max); }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace zirm::fuzz

#endif  // ZIRM_FUZZ_PROPERTY_H_
