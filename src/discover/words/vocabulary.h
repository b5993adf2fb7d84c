#pragma once
// A closed vocabulary of the model's replies: one table pairs each value of an enum with the word the
// model writes for it, so the word list is written once. A reply's word is parsed into the enum where
// the reply is read; the stages switch on the enum, and the word is written back only where a value is
// stored or shown.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/text.h"

namespace corvalune::discover {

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

// A stored word of a closed vocabulary: the text as written, kept so that a record writes back what it
// read (a word outside the table included), and its value, read once whenever the text is set. A word
// outside the table has no value and equals no value.
template <const auto& Table>
class VocabularyWord {
 public:
  using Value = typename std::remove_cvref_t<decltype(Table)>::value_type;

  VocabularyWord() = default;
  VocabularyWord(std::string text) : text_(std::move(text)), value_(Table.parse(text_)) {}
  VocabularyWord(const char* text) : VocabularyWord(std::string(text)) {}
  VocabularyWord(Value value) : text_(Table.word(value)), value_(value) {}

  const std::string& text() const { return text_; }
  std::optional<Value> value() const { return value_; }

  bool operator==(Value value) const { return value_ == value; }
  bool operator==(const VocabularyWord&) const = default;

 private:
  std::string text_;
  std::optional<Value> value_;
};

}  // namespace corvalune::discover
