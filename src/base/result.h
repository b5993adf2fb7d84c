#pragma once
// Errors are values: a user sentence or a snake_case code, passed up unchanged.

#include <expected>
#include <string>
#include <utility>

namespace corvalune {

template <class T>
using Result = std::expected<T, std::string>;

// The empty success value of `Result<void>`.
inline Result<void> ok() { return {}; }

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace corvalune

#define CORVALUNE_CONCAT_INNER_(a, b) a##b
#define CORVALUNE_CONCAT_(a, b) CORVALUNE_CONCAT_INNER_(a, b)

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value (GCC statement expression). Each use gets its own variable name so
// nested uses do not shadow each other.
#define TRY(expr) CORVALUNE_TRY_(expr, CORVALUNE_CONCAT_(try_result_, __COUNTER__))
#define CORVALUNE_TRY_(expr, name)                                       \
  (__extension__({                                                       \
    auto&& name = (expr);                                                \
    if (!name) return ::corvalune::fail(std::move(name).error());        \
    std::move(name).value();                                             \
  }))
