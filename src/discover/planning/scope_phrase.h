#pragma once
// The sentence that tells query-writing stages which languages and scripts the scoped transcripts are
// written in, so they write transcript queries in those and not only in the question's language.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "language_detection/language_detection.h"

namespace corvalune::discover {

struct RunContext;

using DetectedLanguage = language_detection::DetectedLanguage;
using LanguageDetection = language_detection::Detector;

// The detection the application uses (CLD2; the script is the text's main script).
const LanguageDetection& default_language_detection();

// The main script of a word ("Latin", "Cyrillic", "Mandarin" for Han …), or none for a script outside
// the 25 that are named.
std::optional<std::string> word_script(std::string_view word);

// None for a run over all recordings, an empty list, or a sample with too few letters.
std::optional<std::string> scope_phrase(RunContext& run,
                                        const LanguageDetection& detect = default_language_detection());

}  // namespace corvalune::discover
