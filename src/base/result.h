#pragma once
// Errors are values: a user sentence or a snake_case code passed up unchanged, or, where a caller decides
// what to do by the kind of failure, a small error type that carries the kind and what is needed to print
// the same sentence. The common form of the latter is `Error<Code>`: a code of the family's enum, set where
// the failure is made, beside the sentence the person reads; a caller switches on the code, never on the
// words.
//
// This header is included nearly everywhere, so it keeps to the types, fail() and TRY; the helpers a
// call site uses to word or drop a failure have their own headers (base/with_context.h,
// base/ignore_failure.h).

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace corvalune {

// A std::expected that must not be dropped unseen: a caller passes it up, handles it, or names why a
// failure may be dropped (base::ignore_failure). A class rather than an alias so it can carry the attribute.
template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  // A plain std::expected (e.g. from code that spells the type out) converts back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Declared here so comparing two Results is an exact match and never falls to std::expected's
  // value comparison, which would compare a value with a whole Result.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class G>
  friend bool operator==(const Result& a, const std::unexpected<G>& error) {
    return static_cast<const Base&>(a) == error;
  }
  // A Result of another error type holds a failure of another family: it never equals this one, so the
  // comparison is a mistake (a typed error would meet a plain text through Error's text constructor).
  template <class U, class G>
  requires(!std::is_same_v<G, E>) friend bool operator==(const Result&, const Result<U, G>&) = delete;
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

// A typed error: `return fail(KeyWatchError{...});` in a function returning Result<T, KeyWatchError>.
template <class E>
requires(std::is_class_v<std::remove_cvref_t<E>> && !std::is_convertible_v<E, std::string>)
std::unexpected<std::remove_cvref_t<E>> fail(E&& error) {
  return std::unexpected<std::remove_cvref_t<E>>(std::forward<E>(error));
}

// A failure of a family a caller acts on: `code` is an enumerator of the family's enum, whose value zero
// stands for "no kind a caller acts on", and `text` is the sentence passed up and shown. A plain text
// failure converts to one with that zero code, so a function returning `Result<T, Error<Code>>` can still
// pass up the failures of its text-error helpers with TRY.
template <class Code>
requires std::is_enum_v<Code>
struct Error {
  Code code{};
  std::string text;

  Error() = default;
  Error(std::string sentence) : text(std::move(sentence)) {}
  Error(Code kind, std::string sentence) : code(kind), text(std::move(sentence)) {}

  const std::string& message() const { return text; }
  bool is(Code wanted) const { return code == wanted; }
  friend bool operator==(const Error&, const Error&) = default;
};

// `return fail(QueueFailure::full, "The queue is full.");` in a function returning Result<T, Error<QueueFailure>>.
template <class Code>
requires std::is_enum_v<Code>
std::unexpected<Error<Code>> fail(Code code, std::string text) {
  return std::unexpected(Error<Code>(code, std::move(text)));
}

namespace base {

// The same result with the failure's text alone, for a caller that passes the failure up as text and acts
// on no kind of it.
template <class T, class Code>
Result<T> as_text(Result<T, Error<Code>> result) {
  if (!result) return fail(std::move(result).error().text);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The text of an error: the text itself, or the sentence a typed error carries.
inline const std::string& error_text(const std::string& error) {
  return error;
}
template <class E>
requires requires(const E& error) {
  { error.message() } -> std::convertible_to<const std::string&>;
}
const std::string& error_text(const E& error) {
  return error.message();
}

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int error);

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
