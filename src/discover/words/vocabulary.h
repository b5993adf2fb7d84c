#pragma once
// The closed vocabularies of the model's replies (base::Vocabulary), and the reply word that keeps the
// text a reply wrote beside the value it names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "base/vocabulary.h"

namespace corvalune::discover {

template <class Value, std::size_t N>
using Vocabulary = base::Vocabulary<Value, N>;

// How a reply's word is folded before it is looked up in its table.
enum class WordFold : std::uint8_t {
  exact,  // as written
  lower,  // trimmed (Unicode white space), ASCII-lower-cased
  upper,  // trimmed (Unicode white space), ASCII-upper-cased
  // The first white-space separated word, ASCII punctuation taken off its ends, ASCII-upper-cased
  // ("**keep** because" reads as KEEP).
  first_word,
};

// The first word of `text` as WordFold::first_word takes it.
inline std::string first_reply_word_upper(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(base::trim(text));
  std::size_t end = 0;
  while (end < scalars.size() && !base::is_white_space(scalars[end])) ++end;
  std::string word = base::encode_utf8(std::u32string_view(scalars).substr(0, end));
  const auto punctuation = [](char c) { return c >= 0x21 && c <= 0x7E && !base::is_ascii_alnum(c); };
  std::size_t first = 0, last = word.size();
  while (first < last && punctuation(word[first])) ++first;
  while (last > first && punctuation(word[last - 1])) --last;
  std::string upper = word.substr(first, last - first);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

template <const auto& Table, WordFold Fold>
std::optional<typename std::remove_cvref_t<decltype(Table)>::value_type> parse_word(std::string_view text) {
  if constexpr (Fold == WordFold::exact) {
    return Table.parse(text);
  } else if constexpr (Fold == WordFold::first_word) {
    const std::string word = first_reply_word_upper(text);
    if (word.empty()) return std::nullopt;
    return Table.parse(word);
  } else {
    std::string folded(base::trim(text));
    for (char& c : folded) {
      c = Fold == WordFold::lower ? base::ascii_lower(c) : base::ascii_upper(c);
    }
    if (folded.empty()) return std::nullopt;
    return Table.parse(folded);
  }
}

// A reply's word of a closed vocabulary: the text as the reply wrote it, kept so that a record writes
// back what it read (a word outside the table and its letter case included), and its value, read once
// (after folding) whenever the text is set. A word outside the table has no value and equals no value.
template <const auto& Table, WordFold Fold = WordFold::lower>
class ReplyWord {
 public:
  using Value = typename std::remove_cvref_t<decltype(Table)>::value_type;

  ReplyWord() = default;
  ReplyWord(std::string text) : text_(std::move(text)), value_(parse_word<Table, Fold>(text_)) {}
  ReplyWord(std::string_view text) : ReplyWord(std::string(text)) {}
  ReplyWord(const char* text) : ReplyWord(std::string(text)) {}
  ReplyWord(Value value) : text_(Table.word(value)), value_(value) {}

  const std::string& text() const { return text_; }
  std::optional<Value> value() const { return value_; }
  // The text as written, for the readers that show or copy it.
  operator std::string_view() const { return text_; }

  bool operator==(Value value) const { return value_ == value; }
  bool operator==(const ReplyWord&) const = default;
  // A word is told apart by its value, never by its text.
  bool operator==(const char*) const = delete;

  template <class Json>
  friend void to_json(Json& json, const ReplyWord& word) {
    json = word.text_;
  }
  template <class Json>
  friend void from_json(const Json& json, ReplyWord& word) {
    word = ReplyWord(json.template get<std::string>());
  }

 private:
  std::string text_;
  std::optional<Value> value_;
};

// A stored word of a closed vocabulary read exactly as written.
template <const auto& Table>
using VocabularyWord = ReplyWord<Table, WordFold::exact>;

}  // namespace corvalune::discover
