// Immutable bytes held by several owners at once, whole or as a slice of a larger string.
#ifndef ZIRM_COMMON_SHARED_BYTES_H_
#define ZIRM_COMMON_SHARED_BYTES_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zirm {

// A view of bytes that keeps the string it views alive. Copies and slices share that string, so a
// slice costs no copy of the bytes and stays valid for as long as it is held, whoever else drops
// the string meanwhile; the string is never changed. Holding a slice holds the whole string it was
// cut from. `*b` and `b->` give the bytes as a std::string_view. Thread-safety: that of
// std::shared_ptr.
class SharedBytes {
 public:
  SharedBytes() = default;  // no bytes
  explicit SharedBytes(std::string bytes)
      : SharedBytes(std::make_shared<const std::string>(std::move(bytes))) {}
  // `whole` must not be null.
  explicit SharedBytes(std::shared_ptr<const std::string> whole)
      : owner_(std::move(whole)), view_(*owner_) {}

  // The bytes [pos, pos + n) of these, sharing their string; `n` is cut at the end as
  // std::string_view::substr cuts it. Requires pos <= size().
  SharedBytes slice(size_t pos, size_t n = std::string_view::npos) const {
    return SharedBytes(owner_, view_.substr(pos, n));
  }

  // Up to `n` bytes of the shared string that follow these: what a reader going on from here
  // reads next. Empty when these end it.
  std::string_view following(size_t n) const {
    if (!owner_) return {};
    const size_t end = static_cast<size_t>(view_.data() + view_.size() - owner_->data());
    return std::string_view(*owner_).substr(end, n);
  }

  const std::string_view& operator*() const { return view_; }
  const std::string_view* operator->() const { return &view_; }

 private:
  SharedBytes(std::shared_ptr<const std::string> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

// Whether `a` and `b` hold the same bytes. Two views of the same memory hold the same bytes without
// reading them, which is the common case for slices of one retained string.
inline bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.data() == b.data() || a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zirm

#endif  // ZIRM_COMMON_SHARED_BYTES_H_
