/*
 * Words a hint that says which language or scripts the scoped transcripts are written in and asks
 * for transcript queries in them. scope_phrase draws a bounded sample from the scope's recordings,
 * counts its letters per script, then hands the same sample to the language detector it was given.
 * A confident answer names the language and any further scripts; otherwise the phrase names the
 * scripts alone. A scope without chosen recordings, or a sample without countable letters, gives
 * no phrase. default_language_detection supplies a detector built on CLD2, which takes its script
 * names from word_script, as the counting does.
 */
#include "discover/scope_phrase.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/text.h"
#include "discover/run_context.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

constexpr std::size_t kSampleCharacters = 2400;
constexpr std::uint32_t kPageLimit = 200;
constexpr double kConfidentAbove = 0.9;

// Han is listed as "Mandarin", and these names go into the phrase as they stand. word_script gives
// no script for a code that has no entry here.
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

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// "RUSSIAN" → "Russian", "SCOTS_GAELIC" → "Scots Gaelic"; mixed-case names ("ChineseT") stay.
std::string english_name(std::string_view code_name) {
  std::string name(code_name);
  const bool all_caps = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // The underscore is already a space when the next letter looks back at it, which is why the G of
  // "SCOTS_GAELIC" keeps its capital while the letters after it are lowered.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_')
      name[i] = ' ';
    else if (all_caps && i > 0 && name[i - 1] != ' ' && name[i] >= 'A' && name[i] <= 'Z')
      name[i] = static_cast<char>(name[i] - 'A' + 'a');
  }
  return name;
}

// Needs at least one recording, since the quota divides by their number; scope_phrase turns an
// empty scope away before it calls.
std::u32string sample_of(RunContext& run) {
  const auto& recordings = run.scope.recording_ids;
  // Rounded up, so each recording may give at least one character: 7 recordings get 2406 / 7 = 343
  // each. The total can therefore pass kSampleCharacters.
  const std::size_t quota = (kSampleCharacters + recordings.size() - 1) / recordings.size();
  std::u32string sample;
  for (auto recording : recordings) {
    auto page = run.store->session_utterances_page(recording, kPageLimit, 0);
    if (!page) continue;  // a recording that cannot be read adds nothing
    std::size_t taken = 0;
    for (const auto& utterance : *page) {
      if (taken >= quota) break;
      // The space keeps the last word of one utterance from joining the first word of the next; it
      // does not count toward the quota.
      if (!sample.empty()) sample += U' ';
      for (char32_t c : base::decode_utf8(utterance.text)) {
        if (taken >= quota) break;
        sample += c;
        ++taken;
      }
    }
  }
  return sample;
}

}  // namespace

// The script most of the word's characters belong to, by its name in kScriptNames. Common and
// inherited characters, such as digits and combining accents, have no vote, so a word made only of
// them has no script.
std::optional<std::string> word_script(std::string_view word) {
  std::map<UScriptCode, std::size_t> counts;
  for (char32_t c : base::decode_utf8(word)) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_SUCCESS(status) && code != USCRIPT_COMMON && code != USCRIPT_INHERITED) counts[code] += 1;
  }
  if (counts.empty()) return std::nullopt;
  // On a tie the first maximum wins, which in this map is the script with the lower ICU code.
  const auto main = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [code, name] : kScriptNames) {
    if (code == main->first) return std::string(name);
  }
  return std::nullopt;
}

const LanguageDetection& default_language_detection() {
  static const LanguageDetection detection = [](std::string_view text) -> std::optional<DetectedLanguage> {
    CLD2::Language languages[3];
    int percents[3] = {};
    int text_bytes = 0;
    bool reliable = false;
    const std::string valid = base::to_valid_utf8(text);
    CLD2::DetectLanguageSummary(valid.data(), static_cast<int>(valid.size()), true, languages, percents,
                                &text_bytes, &reliable);
    if (languages[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
    // The script of the text: the one most of its letters are written in.
    std::map<std::string, std::size_t> letters;
    for (const char32_t letter : base::decode_utf8(text)) {
      if (auto script = word_script(base::encode_utf8(std::u32string_view(&letter, 1))))
        letters[*script] += 1;
    }
    std::string script;
    std::size_t most = 0;
    for (const auto& [name, count] : letters) {
      // Strictly greater, so on equal counts the alphabetically first script stays.
      if (count > most) {
        script = name;
        most = count;
      }
    }
    // The confidence is the share of the text in the top language; an unreliable answer counts half,
    // so it never passes the 0.9 threshold.
    const double share = percents[0] / 100.0;
    return DetectedLanguage{english_name(CLD2::LanguageName(languages[0])), script,
                            reliable ? share : share / 2};
  };
  return detection;
}

std::optional<std::string> scope_phrase(RunContext& run, const LanguageDetection& detect) {
  if (run.scope.kind == RecordingScope::Kind::all || run.scope.recording_ids.empty()) return std::nullopt;
  const std::string subject =
      run.scope.recording_ids.size() == 1 ? "The scoped transcript" : "The scoped transcripts";
  const std::u32string sample = sample_of(run);

  // Letters per script, in the order scripts first appear.
  std::vector<std::pair<std::string, std::size_t>> totals;
  for (std::size_t at = 0; at < sample.size();) {
    if (!is_letter(sample[at])) {
      ++at;
      continue;
    }
    // A run of letters is credited whole to its main script: five letters, three Cyrillic and two
    // Latin, add 5 to Cyrillic. Any non-letter ends the run.
    std::size_t end = at;
    while (end < sample.size() && is_letter(sample[end])) ++end;
    if (auto script = word_script(base::encode_utf8(std::u32string_view(sample).substr(at, end - at)))) {
      auto total =
          std::find_if(totals.begin(), totals.end(), [&](const auto& item) { return item.first == *script; });
      if (total == totals.end())
        totals.emplace_back(*script, end - at);
      else
        total->second += end - at;
    }
    at = end;
  }
  // A script with a single letter in the whole sample is not reported.
  std::erase_if(totals, [](const auto& item) { return item.second < 2; });
  if (totals.empty()) return std::nullopt;

  const auto language = detect(base::encode_utf8(sample));
  // Exactly 0.9 is not enough. `totals` is still in order of first appearance here, so the extra
  // scripts are named in that order.
  if (language && language->confidence > kConfidentAbove) {
    std::vector<std::string> others;
    for (const auto& [script, total] : totals) {
      if (script != language->script)
        others.push_back(script == "Latin" ? "English/Latin-script" : script + "-script");
    }
    if (others.empty()) {
      return fmt::format(
          "{} is written in {}. Write transcript queries in {}, not only in the question's language.",
          subject, language->name, language->name);
    }
    return fmt::format(
        "{} is written in {}, with {} terms. Write transcript queries in {} and the additional "
        "languages/scripts "
        "present, not only in the question's language.",
        subject, language->name, fmt::join(others, " and "), language->name);
  }
  // Without a confident language the scripts go by letter count, largest first; the stable sort
  // leaves equal counts in order of first appearance. 40 Latin and 300 Greek letters give "Greek
  // and Latin".
  std::stable_sort(totals.begin(), totals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  for (const auto& [script, total] : totals) names.push_back(script);
  return fmt::format(
      "{} uses {} script. Write transcript queries in the languages/scripts present, not only in the "
      "question's language.",
      subject, fmt::join(names, " and "));
}

}  // namespace corvalune::discover
