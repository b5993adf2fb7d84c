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

// The same failure with what we were doing in front; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string_view doing) {
  if (!result) return fail(context_text(doing, result.error()));
  return result;
}

// A failure that says what we were doing, for a text that is not (yet) in a Result.
inline std::unexpected<std::string> fail_context(std::string_view doing, std::string_view why) {
  return std::unexpected(context_text(doing, why));
}

}  // namespace corvalune::base
