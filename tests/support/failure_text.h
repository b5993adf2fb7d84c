#pragma once
// What a result failed with, for a test that checks the words: the failure's text, or nothing when the
// result succeeded (so a success never reads as the expected failure).

#include <optional>
#include <string>

#include "base/result.h"

namespace corvalune::testing {

template <class T>
std::optional<std::string> failure_text(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().text();
}

}  // namespace corvalune::testing
