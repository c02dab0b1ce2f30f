// A growable array stored in chunks, for the nodes of a syntax tree: it never copies what it
// holds once its first chunk is full, so a large document's tree takes little more room than its
// nodes do, with no moment where an old and a new copy are both alive. Small documents pay only
// for what they use: the first chunk grows by doubling up to the chunk size. A chunk is taken
// uninitialised and each node is written once, when it is pushed; the nodes are plain data.
#ifndef ZIRM_TOML_CHUNKED_H_
#define ZIRM_TOML_CHUNKED_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace zirm::toml {

template <class T, size_t kShift = 11>
class Chunked {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr size_t kChunk = size_t{1} << kShift;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(const T& v) {
    const size_t chunk = size_ >> kShift;
    if (chunk == 0) {
      if (size_ == first_capacity_) grow_first();
    } else if (chunk == chunks_.size()) {
      chunks_.push_back(allocate(kChunk));
    }
    new (&(*this)[size_++]) T(v);
  }

 private:
  void grow_first() {
    const size_t capacity = std::min(kChunk, std::max<size_t>(8, first_capacity_ * 2));
    Storage bigger = allocate(capacity);
    if (!chunks_.empty())
      std::uninitialized_copy(chunks_[0].get(), chunks_[0].get() + size_, bigger.get());
    if (chunks_.empty()) {
      chunks_.push_back(std::move(bigger));
    } else {
      chunks_[0] = std::move(bigger);
    }
    first_capacity_ = capacity;
  }

  struct Release {
    void operator()(T* p) const { ::operator delete(p); }
  };
  using Storage = std::unique_ptr<T[], Release>;
  static Storage allocate(size_t n) {
    return Storage(static_cast<T*>(::operator new(n * sizeof(T))));
  }

  std::vector<Storage> chunks_;
  size_t size_ = 0;
  size_t first_capacity_ = 0;
};

}  // namespace zirm::toml

#endif  // ZIRM_TOML_CHUNKED_H_
