/*
 * Fills a template's numbered places in one pass from left to right, and keeps the number
 * formatting and JSON conversion out of the header.
 */
#include "base/sentence.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace corvalune::base {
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
      // Takes at most three digits, so index stays below 1000 and cannot overflow: {12} gives 1,
      // then 1 * 10 + 2 = 12, while {1234} stops at the 4, finds no '}' there and is copied as
      // written.
      while (end < key.size() && key[end] >= '0' && key[end] <= '9' && end - i <= 3)
        index = index * 10 + static_cast<std::size_t>(key[end++] - '0');
      if (end > i + 1 && end < key.size() && key[end] == '}' && index < args.size()) {
        out += args[index];
        // Leaves i on the '}', which the loop's ++i then steps past.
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
