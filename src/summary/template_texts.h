#pragma once
// The built-in templates' instruction texts and the instructions of template detection, kept in the
// program scrambled (each byte combined by exclusive-or with a repeating 8-byte key) and unscrambled
// into a new text each time they are needed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::summary_templates {

struct ScrambledText {
  std::string_view name;  // "general.purpose", "general.Decisions", "lecture.hint", "detect.describe" …
  std::string_view bytes;
};

extern const std::array<std::uint8_t, 8> kScrambleKey;
const std::vector<ScrambledText>& scrambled_texts();

// The stored bytes combined with the key; the empty text when the result is not valid UTF-8.
std::string unscramble_text(std::string_view stored);
// The unscrambled text named `name`; empty when there is none.
std::string builtin_text(std::string_view name);

}  // namespace corvalune::summary_templates
