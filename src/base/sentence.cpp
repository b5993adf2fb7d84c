#include "base/sentence.h"

#include <array>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace corvalune::base {
namespace {

// A handler makes few failures before it gives up; the last few are enough to find the one it returned.
constexpr std::size_t kKeptSaid = 4;
struct SaidNotes {
  std::array<Said, kKeptSaid> kept;
  std::size_t next = 0;
};
thread_local SaidNotes notes;

}  // namespace

std::string said(Sentence sentence, std::string code) {
  std::string text = sentence.text();
  notes.kept[notes.next % kKeptSaid] = Said{std::move(code), std::move(sentence), text};
  ++notes.next;
  return text;
}

std::optional<Said> said_as(std::string_view text) {
  for (std::size_t back = 1; back <= kKeptSaid && back <= notes.next; ++back) {
    const Said& note = notes.kept[(notes.next - back) % kKeptSaid];
    if (note.text == text) return note;
  }
  return std::nullopt;
}

void forget_said() {
  notes = SaidNotes{};
}

namespace detail {
std::string number_text(bool value) {
  return fmt::format("{}", value);
}
std::string number_text(char value) {
  return fmt::format("{}", value);
}
std::string number_text(long long value) {
  return fmt::format("{}", value);
}
std::string number_text(unsigned long long value) {
  return fmt::format("{}", value);
}
std::string number_text(float value) {
  return fmt::format("{}", value);
}
std::string number_text(double value) {
  return fmt::format("{}", value);
}
std::string number_text(long double value) {
  return fmt::format("{}", value);
}
}  // namespace detail

std::string Sentence::text() const {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '{') {
      std::size_t end = i + 1;
      std::size_t index = 0;
      while (end < key.size() && key[end] >= '0' && key[end] <= '9' && end - i <= 3)
        index = index * 10 + static_cast<std::size_t>(key[end++] - '0');
      if (end > i + 1 && end < key.size() && key[end] == '}' && index < args.size()) {
        out += args[index];
        i = end;
        continue;
      }
    }
    out += key[i];
  }
  return out;
}

nlohmann::ordered_json sentence_json(const Sentence& sentence) {
  return sentence_object<nlohmann::ordered_json>(sentence);
}

}  // namespace corvalune::base
