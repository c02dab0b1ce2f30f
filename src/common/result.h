// Errors are values: every fallible core operation returns a Result holding either its value or
// one error value of its subsystem. Nothing in the core throws.
#ifndef ZIRM_COMMON_RESULT_H_
#define ZIRM_COMMON_RESULT_H_

#include <type_traits>
#include <utility>
#include <variant>

namespace zirm {

// Wraps an error so that Result<T, E> can be built from it even when T and E are the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // The same value, or another error type's error converted, as ZIRM_TRY converts it.
  template <class F, class = std::enable_if_t<!std::is_same_v<F, E> && std::is_convertible_v<F, E>>>
  Result(Result<T, F> other)  // NOLINT: implicit by design
      : v_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, std::move(other).value())
                      : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// A Result that carries no value.
template <class E>
using Status = Result<Unit, E>;

}  // namespace zirm

// Propagates the error of `expr` (a Result) to the caller, converted to the caller's error type.
#define ZIRM_TRY(expr)                                                         \
  do {                                                                         \
    auto&& zirm_try_r_ = (expr);                                               \
    if (!zirm_try_r_.ok()) return ::zirm::err(std::move(zirm_try_r_).error()); \
  } while (0)

// Binds the value of `expr` to `decl`, or returns its error.
#define ZIRM_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::zirm::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define ZIRM_CONCAT_INNER(a, b) a##b
#define ZIRM_CONCAT(a, b) ZIRM_CONCAT_INNER(a, b)
#define ZIRM_ASSIGN_OR_RETURN(decl, expr) \
  ZIRM_ASSIGN_OR_RETURN_IMPL(ZIRM_CONCAT(zirm_r_, __LINE__), decl, expr)

#endif  // ZIRM_COMMON_RESULT_H_
