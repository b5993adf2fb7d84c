#pragma once
// Failures that say where they happened: "what we were doing: why", put in front of a failure passed up.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::base {

// "what we were doing: why", the one shape of an error that says where it happened.
inline std::string context_text(std::string_view doing, std::string_view why) {
  std::string text;
  text.reserve(doing.size() + 2 + why.size());
  text.append(doing).append(": ").append(why);
  return text;
}

// The same failure with what we were doing added to its context (its text then reads "doing: why"); its
// sentence and code stay as they were made. A success passes unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string_view doing) {
  if (!result) result.error().add_context(doing);
  return result;
}

// A failure that says what we were doing, for a text that is not (yet) in a Result: both are words
// alone, so the failure has no code.
inline std::unexpected<Failure> fail_context(std::string_view doing, std::string_view why) {
  return fail(uncoded, context_text(doing, why));
}
// The same for a failure passed up: its sentence and code stay (a template, so a text takes the form above).
template <std::same_as<Failure> F>
std::unexpected<Failure> fail_context(std::string_view doing, F why) {
  return std::unexpected(std::move(why.add_context(doing)));
}

}  // namespace corvalune::base
