#pragma once
// Errors are values: a user sentence or a snake_case code, passed up unchanged.

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace corvalune {

// A std::expected that must not be dropped unseen: a caller passes it up, handles it, or names why a
// failure may be dropped (base::ignore_failure). A class rather than an alias so it can carry the attribute.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  // A plain std::expected (e.g. from code that spells the type out) converts back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Declared here so comparing two Results is an exact match and never falls to std::expected's
  // value comparison, which would compare a value with a whole Result.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class E>
  friend bool operator==(const Result& a, const std::unexpected<E>& error) {
    return static_cast<const Base&>(a) == error;
  }
  template <class U>
  requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>) friend bool operator==(const Result& a,
                                                                                     const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

// The empty success value of `Result<void>`.
inline Result<void> ok() {
  return {};
}

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

namespace base {

// Drops a result whose failure changes nothing for the caller (best-effort clean-up, a window that may be
// gone). `why` says so at the call site; it is a literal so it can never carry meeting content, and nothing
// is logged.
template <class T, std::size_t N>
requires(N > 1) constexpr void ignore_failure(const Result<T>& result, const char (&why)[N]) {
  static_cast<void>(result);
  static_cast<void>(why);
}

}  // namespace base

}  // namespace corvalune

#define CORVALUNE_CONCAT_INNER_(a, b) a##b
#define CORVALUNE_CONCAT_(a, b) CORVALUNE_CONCAT_INNER_(a, b)

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value (GCC statement expression). Each use gets its own variable name so
// nested uses do not shadow each other.
#define TRY(expr) CORVALUNE_TRY_(expr, CORVALUNE_CONCAT_(try_result_, __COUNTER__))
#define CORVALUNE_TRY_(expr, name)                                \
  (__extension__({                                                \
    auto&& name = (expr);                                         \
    if (!name) return ::corvalune::fail(std::move(name).error()); \
    std::move(name).value();                                      \
  }))
