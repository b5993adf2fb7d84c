#pragma once
// Which language and script a text is written in: CLD2 for the language, ICU for the script of the
// letters. Features put their own policy on top (how sure is sure enough, which script name to expect)
// and take a `Detector` so that tests can script the answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::language_detection {

struct DetectedLanguage {
  std::string name;    // English name: "English", "Russian", "Chinese" …
  std::string script;  // "Latin", "Cyrillic", "Mandarin" (Han), "Hiragana", "Hangul" …
  double confidence = 0;
};
using Detector = std::function<std::optional<DetectedLanguage>(std::string_view text)>;

// What CLD2 reads in a text. `script` is the script the language is written in ("Hiragana" for
// Japanese, "Hangul" for Korean, "Mandarin" for Chinese); `percent` is the share of the text in the
// language. A text CLD2 cannot place (empty, digits only) gives nothing. Invalid UTF-8 is repaired first.
struct LanguageReading {
  std::string name;
  std::string code;  // CLD2's language code: "en", "ru", "zh" (simplified and traditional alike), "ja" …
  std::string script;
  int percent = 0;
  bool reliable = false;
};
std::optional<LanguageReading> read_language(std::string_view text);

// The script most letters of a text are written in, named as above, or none when there are no letters
// or that script is not one of the 25 named ones.
std::optional<std::string> main_script(std::string_view text);

}  // namespace corvalune::language_detection
