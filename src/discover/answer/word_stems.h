#pragma once
// Word stems from Snowball's stemmers, so that "planned" and "plan", "paid" and "pays", "Screenshots" and
// "Screenshot" are one word to the checks of an answer line. English and German have stemmers; a word of
// another language is its own stem.

#include <string>
#include <string_view>

namespace corvalune::discover {

enum class StemLanguage { english, german };

// The stem of a lower-case word.
std::string word_stem(std::string_view word, StemLanguage language = StemLanguage::english);

}  // namespace corvalune::discover
