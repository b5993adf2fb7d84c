/*
 * Finds the language of a text with CLD2 and, separately, its dominant script by counting
 * characters with ICU. The two answers can differ: read_language reports a script tied to the
 * detected language, whereas main_script looks only at the characters present. Both call Han
 * "Mandarin" and return nothing when they find no answer. No state is kept between calls.
 */
#include "language_detection/language_detection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>  // the CLD2 header uses FILE without including it
#include <map>
#include <utility>

#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#include <unicode/uscript.h>

#include "base/text.h"

namespace corvalune::language_detection {
namespace {

constexpr std::array<std::pair<UScriptCode, std::string_view>, 25> kScriptNames{{
    {USCRIPT_ARABIC, "Arabic"},     {USCRIPT_ARMENIAN, "Armenian"},     {USCRIPT_BENGALI, "Bengali"},
    {USCRIPT_CYRILLIC, "Cyrillic"}, {USCRIPT_DEVANAGARI, "Devanagari"}, {USCRIPT_ETHIOPIC, "Ethiopic"},
    {USCRIPT_GEORGIAN, "Georgian"}, {USCRIPT_GREEK, "Greek"},           {USCRIPT_GUJARATI, "Gujarati"},
    {USCRIPT_GURMUKHI, "Gurmukhi"}, {USCRIPT_HANGUL, "Hangul"},         {USCRIPT_HEBREW, "Hebrew"},
    {USCRIPT_HIRAGANA, "Hiragana"}, {USCRIPT_KANNADA, "Kannada"},       {USCRIPT_KATAKANA, "Katakana"},
    {USCRIPT_KHMER, "Khmer"},       {USCRIPT_LATIN, "Latin"},           {USCRIPT_MALAYALAM, "Malayalam"},
    {USCRIPT_HAN, "Mandarin"},      {USCRIPT_MYANMAR, "Myanmar"},       {USCRIPT_ORIYA, "Oriya"},
    {USCRIPT_SINHALA, "Sinhala"},   {USCRIPT_TAMIL, "Tamil"},           {USCRIPT_TELUGU, "Telugu"},
    {USCRIPT_THAI, "Thai"},
}};

// CLD2 names most languages in capitals ("ENGLISH", "NORWEGIAN_N") and some in mixed case
// ("Japanese", "ChineseT"); callers want English names such as "English".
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
    // The cast keeps the argument in the range toupper and tolower accept. "NORWEGIAN_N" ends up
    // as "Norwegian N".
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    word_start = false;
  }
  return name;
}

std::string script_of_language(CLD2::Language language) {
  if (language == CLD2::JAPANESE) return "Hiragana";
  if (language == CLD2::KOREAN) return "Hangul";
  // Index 0 takes the first script CLD2 lists for the language, which need not be the one this
  // text uses.
  const std::string script = CLD2::ULScriptName(CLD2::LanguageRecognizedScript(language, 0));
  return script == "Hani" ? "Mandarin" : script;
}

}  // namespace

std::optional<LanguageReading> read_language(std::string_view text) {
  const std::string valid = base::to_valid_utf8(text);
  // CLD2 takes the length as an int, so a longer text is refused before the cast below could
  // overflow.
  if (valid.empty() || valid.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  CLD2::Language top3[3];
  int percent3[3] = {};
  int text_bytes = 0;
  bool reliable = false;
  const CLD2::Language language = CLD2::DetectLanguageSummary(
      valid.data(), static_cast<int>(valid.size()), true, top3, percent3, &text_bytes, &reliable);
  if (language == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = CLD2::LanguageCode(language);
  if (code.starts_with("zh")) code = "zh";  // "zh-Hant" is Chinese too
  return LanguageReading{english_name(language), std::move(code), script_of_language(language), percent3[0],
                         reliable};
}

std::optional<std::string> main_script(std::string_view text) {
  std::map<UScriptCode, std::size_t> counts;
  for (char32_t c : base::decode_utf8(text)) {
    // ICU functions do nothing when handed a failed status, so each character starts with a fresh
    // one.
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
    // Digits, punctuation and spaces are "common" and many combining marks "inherited"; counting
    // them would let them outvote the letters.
    if (U_SUCCESS(status) && code != USCRIPT_COMMON && code != USCRIPT_INHERITED) counts[code] += 1;
  }
  if (counts.empty()) return std::nullopt;
  // The first of equal counts wins, which in this map is the lowest script code. "日本語です" has three
  // Han characters and two Hiragana, so it reads as "Mandarin".
  const auto main = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // Only the winner is looked up: if it has no name here, a named runner-up is not returned in its
  // place.
  for (const auto& [code, name] : kScriptNames) {
    if (code == main->first) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace corvalune::language_detection
