// Errors as values: Result<T, E> is shaped like std::expected so that it can be
// swapped for it once the toolchain offers C++23.
#pragma once

#include <cassert>
#include <cstdlib>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>
#include <version>

namespace qm {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// The standard library's source_location needs a compiler builtin that older
// clang lacks (the thread-safety pass and the fuzz targets build with it);
// the older builtins give the same three facts.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

namespace detail {
// Aborts after telling which read of which Result was wrong: "value" or
// "error", and where it was asked for.
[[noreturn]] void result_access_failed(const char* what, const SourceLocation& where);
}  // namespace detail

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, std::in_place_t>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u.error)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading the value of an error aborts, naming the caller's file and line
  // (the operators below name this header).
  T& value(SourceLocation where = SourceLocation::current()) & {
    return check_value(where), std::get<0>(v_);
  }
  const T& value(SourceLocation where = SourceLocation::current()) const& {
    return check_value(where), std::get<0>(v_);
  }
  T&& value(SourceLocation where = SourceLocation::current()) && {
    return check_value(where), std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error(SourceLocation where = SourceLocation::current()) & {
    return check_error(where), std::get<1>(v_);
  }
  const E& error(SourceLocation where = SourceLocation::current()) const& {
    return check_error(where), std::get<1>(v_);
  }
  E&& error(SourceLocation where = SourceLocation::current()) && {
    return check_error(where), std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Reading a value that is not there is a broken invariant.
  void check_value(const SourceLocation& where) const {
    if (v_.index() != 0) detail::result_access_failed("value", where);
  }
  void check_error(const SourceLocation& where) const {
    if (v_.index() != 1) detail::result_access_failed("error", where);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Unexpected<G>&& u)
      : err_(std::in_place_index<1>, std::move(u.error)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Result(const Unexpected<G>& u)
      : err_(std::in_place_index<1>, u.error) {}

  bool has_value() const noexcept { return err_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value(SourceLocation where = SourceLocation::current()) const {
    if (!has_value()) detail::result_access_failed("value", where);
  }
  E& error(SourceLocation where = SourceLocation::current()) & {
    return check_error(where), std::get<1>(err_);
  }
  const E& error(SourceLocation where = SourceLocation::current()) const& {
    return check_error(where), std::get<1>(err_);
  }
  E&& error(SourceLocation where = SourceLocation::current()) && {
    return check_error(where), std::get<1>(std::move(err_));
  }

 private:
  void check_error(const SourceLocation& where) const {
    if (err_.index() != 1) detail::result_access_failed("error", where);
  }
  std::variant<std::monostate, E> err_;
};

}  // namespace qm

// TRY(expr): evaluates to the value of a successful Result, or returns its
// error from the enclosing function (which must return a Result whose error
// type is constructible from it). Uses a statement expression (GCC, Clang).
// Each use names its temporary apart, so that TRY(f(TRY(g()))) declares no
// name that hides another.
#define TRY(...) QM_RESULT_TRY_(QM_RESULT_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define QM_RESULT_TRY_NAME_(n) QM_RESULT_TRY_CAT_(qm_try_result_, n)
#define QM_RESULT_TRY_CAT_(a, b) a##b
#define QM_RESULT_TRY_(name, ...)                                            \
  ({                                                                         \
    auto&& name = (__VA_ARGS__);                                             \
    if (!name.has_value()) return ::qm::Unexpected{std::move(name).error()}; \
    std::move(name).value();                                                 \
  })
