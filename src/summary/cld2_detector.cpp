#include "summary/cld2_detector.h"

#include <cctype>
#include <climits>
#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>

namespace corvalune::summary_final {
namespace {

// CLD2 names most languages in capitals ("ENGLISH", "NORWEGIAN_N") and some in mixed case
// ("Japanese", "ChineseT"); the language check wants English names such as "English".
std::string english_name(CLD2::Language language) {
  if (language == CLD2::CHINESE || language == CLD2::CHINESE_T) return "Chinese";
  std::string name = CLD2::LanguageName(language);
  bool word_start = true;
  for (char& c : name) {
    if (c == '_') {
      c = ' ';
      word_start = true;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    word_start = false;
  }
  return name;
}

std::string script_name(CLD2::Language language) {
  if (language == CLD2::JAPANESE) return "Hiragana";
  if (language == CLD2::KOREAN) return "Hangul";
  const std::string script = CLD2::ULScriptName(CLD2::LanguageRecognizedScript(language, 0));
  return script == "Hani" ? "Mandarin" : script;
}

}  // namespace

std::optional<DetectedLanguage> detect_with_cld2(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  const CLD2::Language language = CLD2::DetectLanguageSummary(
      text.data(), static_cast<int>(text.size()), true, top3, percent3, &text_bytes, &reliable);
  if (language == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  return DetectedLanguage{english_name(language), script_name(language), reliable ? percent3[0] / 100.0 : 0.0};
}

}  // namespace corvalune::summary_final
