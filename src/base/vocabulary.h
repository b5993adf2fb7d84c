#pragma once
// A closed vocabulary of words a model writes or a store keeps: one table pairs each value of an enum with
// its word, so the word list is written once. A word is parsed into the enum where it is read; code
// switches on the enum, and the word is written back only where a value is stored, shown or offered.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace corvalune::base {

template <class Value, std::size_t N>
struct Vocabulary {
  using value_type = Value;
  std::array<std::pair<Value, std::string_view>, N> words;

  // The value written exactly as `text`; none for any other text.
  constexpr std::optional<Value> parse(std::string_view text) const {
    for (const auto& [value, word] : words)
      if (word == text) return value;
    return std::nullopt;
  }
  // The value of `text` trimmed (Unicode white space) and ASCII-lower-cased; none for any other text.
  std::optional<Value> parse_folded(std::string_view text) const {
    const auto trimmed = base::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return parse(base::ascii_lower(trimmed));
  }
  // The word of `value`; every value has one.
  constexpr std::string_view word(Value value) const {
    for (const auto& [listed, word] : words)
      if (listed == value) return word;
    return {};
  }
};

}  // namespace corvalune::base
