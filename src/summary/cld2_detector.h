#pragma once
// The language detector summaries use by default: CLD2 over the text as plain text.

#include "summary/final_text.h"

namespace corvalune::summary_final {

// The language CLD2 reads in a text, its script (named as the language check expects: "Latin",
// "Cyrillic", "Mandarin", "Hiragana", "Hangul" …) and its confidence. An answer CLD2 itself does not
// call reliable has confidence 0; a text it cannot place gives nothing.
std::optional<DetectedLanguage> detect_with_cld2(std::string_view text);

}  // namespace corvalune::summary_final
