#pragma once
// Errors are values. The failure most functions pass up is a `Failure`: the sentence a person reads, the
// snake_case code a page acts on (empty when it acts on none) and what the callers were doing when it
// passed them (base::with_context), all carried with the failure itself, so they survive a thread, a
// queue or a context added on the way up. Where a caller decides what to do by the kind of failure, a
// small error type carries the kind beside that failure: the common form is `Error<Code>`, an enumerator
// of the family's enum set where the failure is made; a caller switches on the code, never on the words.
//
// This header is included nearly everywhere, so it keeps to the types, fail() and TRY; the helpers a
// call site uses to word or drop a failure have their own headers (base/with_context.h,
// base/ignore_failure.h).

#include <concepts>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sentence.h"

namespace corvalune {

// Marks a failure made without a code: nothing a caller or a page could branch on, only the words.
// It is spelled at the place the failure is made (`fail(uncoded, "...")`, `Failure(uncoded, text)`),
// so an uncoded failure can be found and reviewed; a bare text no longer converts to a failure.
struct Uncoded {
  explicit constexpr Uncoded() = default;
};
inline constexpr Uncoded uncoded{};

// A failure: what went wrong as a sentence, the code a page acts on, and what the callers were doing.
// It never reads as a plain string on its own: a caller that shows it reads text() (the contexts,
// outermost first, each followed by ": ", and then the sentence), and one that decides by it compares
// code(), so no decision rests on the words.
class Failure {
 public:
  Failure() = default;
  // A failure worded as plain text, with no code.
  Failure(Uncoded, std::string text) : sentence_{text, {}}, text_(std::move(text)) {}
  // A failure made from a sentence (which a page translates by its template) and the code a page acts on.
  Failure(base::Sentence sentence, std::string code)
      : code_(std::move(code)), sentence_(std::move(sentence)), text_(sentence_.text()) {}
  // A failure worded as a sentence a page translates, with no code a page acts on.
  Failure(Uncoded, base::Sentence sentence) : sentence_(std::move(sentence)), text_(sentence_.text()) {}

  // The code a page acts on ("invalid_argument"); empty for a failure no page acts on by kind.
  const std::string& code() const { return code_; }
  // The sentence the failure was made with, without the contexts added on the way up.
  const base::Sentence& sentence() const { return sentence_; }
  // What the callers were doing, innermost first.
  const std::vector<std::string>& context() const { return context_; }
  // The whole text: the contexts, outermost first, then the sentence.
  const std::string& text() const { return text_; }
  // An outside service's own words about the refusal, when it gave them (kept apart from the sentence,
  // which is ours); empty otherwise.
  const std::string& detail() const { return detail_; }
  Failure& with_detail(std::string words) {
    detail_ = std::move(words);
    return *this;
  }
  // The sentence that reads as the whole text: the one the failure was made with while no context was
  // added, else the text alone (a context is the developer's English, not a template).
  base::Sentence whole_sentence() const { return context_.empty() ? sentence_ : base::Sentence{text_, {}}; }

  // Adds what the caller was doing; the text then reads "doing: " before what it read.
  Failure& add_context(std::string_view doing) {
    text_.insert(0, ": ").insert(0, doing);
    context_.emplace_back(doing);
    return *this;
  }

  // Two failures are equal when they read the same and carry the same code and words: the sentence is how
  // a page translates that text, the contexts are in it.
  friend bool operator==(const Failure& a, const Failure& b) {
    return a.text_ == b.text_ && a.code_ == b.code_ && a.detail_ == b.detail_;
  }
  // Never equal to a text: a caller decides by code(), a test reads text().
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(const Failure&, const Text&) = delete;

 private:
  std::string code_;
  base::Sentence sentence_;
  std::vector<std::string> context_;
  std::string text_;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure);

// A std::expected that must not be dropped unseen: a caller passes it up, handles it, or names why a
// failure may be dropped (base::ignore_failure). A class rather than an alias so it can carry the attribute.
template <class T, class E = Failure>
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

// `return fail(uncoded, "The file is empty.");`: a failure worded as plain text, with no code.
inline std::unexpected<Failure> fail(Uncoded, std::string text) {
  return std::unexpected(Failure(uncoded, std::move(text)));
}
// `return fail(uncoded, base::sentence("The heading {0} is used twice.", heading));`: a sentence a page
// translates, with no code.
inline std::unexpected<Failure> fail(Uncoded, base::Sentence sentence) {
  return std::unexpected(Failure(uncoded, std::move(sentence)));
}
// A bare text or sentence says nothing about its code: the call names `uncoded`, or gives the code.
std::unexpected<Failure> fail(std::string text) = delete;
std::unexpected<Failure> fail(base::Sentence sentence) = delete;

// A failure passed up as it is, or a typed error: `return fail(KeyWatchError{...});` in a function
// returning Result<T, KeyWatchError>.
template <class E>
requires(std::is_class_v<std::remove_cvref_t<E>> &&
         !std::is_same_v<std::remove_cvref_t<E>, base::Sentence> &&
         (!std::is_convertible_v<E, std::string> || std::is_same_v<std::remove_cvref_t<E>, Failure>))
std::unexpected<std::remove_cvref_t<E>> fail(E&& error) {
  return std::unexpected<std::remove_cvref_t<E>>(std::forward<E>(error));
}

// `return fail(base::sentence(kNotOpen, path), "store_not_open");`: a sentence with the code a page acts on.
inline std::unexpected<Failure> fail(base::Sentence sentence, std::string code) {
  return std::unexpected(Failure(std::move(sentence), std::move(code)));
}

// A failure of a family a caller acts on: `code` is an enumerator of the family's enum, whose value zero
// stands for "no kind a caller acts on", and `failure` is what is passed up and shown. A plain failure
// converts to one with that zero code, so a function returning `Result<T, Error<Code>>` can still pass up
// the failures of its helpers with TRY.
template <class Code>
requires std::is_enum_v<Code>
struct Error {
  Code code{};
  Failure failure;

  Error() = default;
  Error(Uncoded, std::string text) : failure(uncoded, std::move(text)) {}
  Error(Uncoded, base::Sentence said) : failure(uncoded, std::move(said)) {}
  // A template so a text converts by the constructor above alone, never ambiguously through Failure.
  template <std::same_as<Failure> F>
  Error(F said) : failure(std::move(said)) {}
  Error(Code kind, Failure said) : code(kind), failure(std::move(said)) {}
  // The family's code is the code here, so the words need no mark.
  Error(Code kind, std::string text) : code(kind), failure(uncoded, std::move(text)) {}
  Error(Code kind, base::Sentence said) : code(kind), failure(uncoded, std::move(said)) {}

  const std::string& message() const { return failure.text(); }
  bool is(Code wanted) const { return code == wanted; }
  friend bool operator==(const Error&, const Error&) = default;
};

// `return fail(QueueFailure::full, "The queue is full.");` in a function returning Result<T, Error<QueueFailure>>.
template <class Code>
requires std::is_enum_v<Code>
std::unexpected<Error<Code>> fail(Code code, Failure failure) {
  return std::unexpected(Error<Code>(code, std::move(failure)));
}
// The family's code is the code here, so the words need no mark.
template <class Code>
requires std::is_enum_v<Code>
std::unexpected<Error<Code>> fail(Code code, std::string text) {
  return std::unexpected(Error<Code>(code, Failure(uncoded, std::move(text))));
}

template <class Code>
requires std::is_enum_v<Code>
std::unexpected<Error<Code>> fail(Code code, base::Sentence sentence) {
  return std::unexpected(Error<Code>(code, Failure(uncoded, std::move(sentence))));
}

namespace base {

// The same result with the failure alone, for a caller that passes the failure up and acts on no kind
// of it.
template <class T, class Code>
Result<T> as_text(Result<T, Error<Code>> result) {
  if (!result) return fail(std::move(result).error().failure);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The text of an error: the text itself, or the text a failure or a typed error carries.
inline const std::string& error_text(const std::string& error) {
  return error;
}
inline const std::string& error_text(const Failure& error) {
  return error.text();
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
    if (!name) return ::std::unexpected(std::move(name).error()); \
    std::move(name).value();                                      \
  }))
