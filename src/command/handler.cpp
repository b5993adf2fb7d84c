/*
 * Turns a failure text into a CommandError, splitting off a leading code when there is one.
 */
#include "command/handler.h"

#include <algorithm>

namespace corvalune::command {
namespace {

bool is_code(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

CommandError coded_failure(std::string text) {
  if (is_code(text)) {
    std::string code = text;
    return {std::move(code), std::move(text)};
  }
  constexpr std::string_view kSeparator = ": ";
  const auto split = text.find(kSeparator);
  // Only the first ": " splits: "not_found: No file: a.txt" gives the code not_found and the words
  // "No file: a.txt", while "Error: x" stays uncoded because of its capital.
  if (split != std::string::npos && is_code(std::string_view(text).substr(0, split))) {
    std::string code = text.substr(0, split);
    std::string words = text.substr(split + kSeparator.size());
    return {std::move(code), std::move(text), std::move(words)};
  }
  return {std::move(text)};
}

}  // namespace corvalune::command
