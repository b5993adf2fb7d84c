/*
 * Builds a one-sentence hint about the language of the scoped transcripts from a short sample of
 * their text. The sample is cut into words, and each word's letters are counted for its script.
 * Those counts decide whether there is a sentence at all; the language detector then decides
 * whether it names a language or just lists scripts.
 */
#include "discover/planning/scope_phrase.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/run/run_context.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// This budget is shared by all scoped recordings, not given to each one.
constexpr std::size_t kSampleCharacters = 2400;
constexpr std::uint32_t kPageLimit = 200;
// The comparison is strict, so exactly 0.9 is not enough.
constexpr double kConfidentAbove = 0.9;

// U+00AA is the first alphabetic character after ASCII, so the controls and signs from 0x80 to
// 0xA9 are turned down without a Unicode lookup.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// The scope must list at least one recording, since the quota divides by their number;
// scope_phrase returns early otherwise.
std::u32string sample_of(RunContext& run) {
  const auto& recordings = run.scope.recording_ids;
  // Rounds up, so each recording gets at least one character: seven recordings get (2400 + 6) / 7
  // = 343 each, 2401 in all. What a short recording leaves unused is not passed on.
  const std::size_t quota = (kSampleCharacters + recordings.size() - 1) / recordings.size();
  std::u32string sample;
  for (auto recording : recordings) {
    auto page = run.store->session_utterances_page(recording, kPageLimit, 0);
    if (!page) continue;  // a recording that cannot be read adds nothing
    std::size_t taken = 0;
    for (const auto& utterance : *page) {
      if (taken >= quota) break;
      // The space keeps the last word of one utterance from joining the first word of the next. It
      // does not count towards the quota.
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

std::optional<std::string> word_script(std::string_view word) { return language_detection::main_script(word); }

// The detector is built on first use and lives until the program ends, so the returned reference
// stays valid as a default argument.
const LanguageDetection& default_language_detection() {
  static const LanguageDetection detection = [](std::string_view text) -> std::optional<DetectedLanguage> {
    auto reading = language_detection::read_language(text);
    if (!reading) return std::nullopt;
    // The confidence is the share of the text in the top language; an unreliable answer counts half,
    // so it never passes the 0.9 threshold. The script is the one most of the text's letters use.
    const double share = reading->percent / 100.0;
    // A reliable 96 percent gives 0.96 and passes; an unreliable one gives 0.48. If no script is
    // found it is left empty, and scope_phrase then lists each counted script as an additional
    // one.
    return DetectedLanguage{std::move(reading->name), language_detection::main_script(text).value_or(""),
                            reading->reliable ? share : share / 2};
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
  // A word is an unbroken run of letters, and its whole length goes to its main script. "Привет
  // ok" adds 6 to Cyrillic and 2 to Latin; a word without a named script adds nothing.
  for (std::size_t at = 0; at < sample.size();) {
    if (!is_letter(sample[at])) {
      ++at;
      continue;
    }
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
  // A script seen in a single letter is dropped, so one stray symbol cannot add a script to the
  // sentence.
  std::erase_if(totals, [](const auto& item) { return item.second < 2; });
  if (totals.empty()) return std::nullopt;

  const auto language = detect(base::encode_utf8(sample));
  if (language && language->confidence > kConfidentAbove) {
    std::vector<std::string> others;
    for (const auto& [script, total] : totals) {
      // The detected language's own script is left out. Russian text with some Latin words is
      // reported as Russian "with English/Latin-script terms".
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
  // Without a confident language the scripts are listed by letter count, largest first; the stable
  // sort keeps ties in order of first appearance.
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
