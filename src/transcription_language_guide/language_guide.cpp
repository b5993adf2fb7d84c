/*
 * Keeps the chosen recognition languages valid on their way between the settings row, memory and
 * the page. A stored row enters through languages_from_setting and a page's change through
 * set_languages, and both apply validate_languages, so one rule covers them. The chosen list sits
 * behind a lock, and a change reaches the store before memory.
 */
#include "transcription_language_guide/language_guide.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::transcription_language_guide {
namespace {

// The size is part of the type: a 33rd row would not compile, but a removed row would leave a
// blank option at the end, so change the number together with the list.
constexpr std::array<LanguageOption, 32> kCatalogue{{
    {"ar-AR", "Arabic"},
    {"bg-BG", "Bulgarian"},
    {"zh-CN", "Mandarin Chinese"},
    {"hr-HR", "Croatian"},
    {"cs-CZ", "Czech"},
    {"da-DK", "Danish"},
    {"nl-NL", "Dutch"},
    {"en-US", "English (US)"},
    {"en-GB", "English (UK)"},
    {"et-EE", "Estonian"},
    {"fi-FI", "Finnish"},
    {"fr-FR", "French (France)"},
    {"fr-CA", "French (Canada)"},
    {"de-DE", "German"},
    {"hi-IN", "Hindi"},
    {"hu-HU", "Hungarian"},
    {"it-IT", "Italian"},
    {"ja-JP", "Japanese"},
    {"ko-KR", "Korean"},
    {"nb-NO", "Norwegian Bokmål"},
    {"pl-PL", "Polish"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"ro-RO", "Romanian"},
    {"ru-RU", "Russian"},
    {"sk-SK", "Slovak"},
    {"es-ES", "Spanish (Spain)"},
    {"es-US", "Spanish (US)"},
    {"sv-SE", "Swedish"},
    {"tr-TR", "Turkish"},
    {"uk-UA", "Ukrainian"},
    {"vi-VN", "Vietnamese"},
}};

bool in_catalogue(std::string_view code) {
  return std::any_of(kCatalogue.begin(), kCatalogue.end(),
                     [code](const LanguageOption& option) { return option.code == code; });
}

}  // namespace

// The span points into a constant with static lifetime, so snapshots can carry it without copying
// and it never dangles.
std::span<const LanguageOption> catalogue() {
  return kCatalogue;
}

Result<void> validate_languages(const std::vector<std::string>& languages) {
  // Checking the size first also bounds the work below, as each entry is compared with the
  // catalogue and with the entries before it.
  if (languages.size() > kMaxLanguages) return fail(uncoded, std::string(kInvalidChoiceText));
  for (auto at = languages.begin(); at != languages.end(); ++at) {
    // The search covers only the entries before this one and returns its own position when none is
    // equal. For de-DE, en-US, de-DE the third entry finds the first, so the list is refused.
    if (!in_catalogue(*at) || std::find(languages.begin(), at, *at) != at) {
      return fail(uncoded, std::string(kInvalidChoiceText));
    }
  }
  return ok();
}

std::vector<std::string> languages_from_setting(const std::optional<std::string>& stored) {
  // A valid guide fits easily: eight quoted five-character codes take 56 bytes, and seven commas
  // and two brackets bring the compact row to 65.
  if (!stored || stored->size() > kMaxStoredBytes) return {};
  auto parsed = base::json::parse(*stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> languages;
  for (const auto& item : *parsed) {
    // One item of another type discards the whole row; the strings already collected are not kept
    // as a partial guide.
    if (!item.is_string()) return {};
    languages.push_back(item.get<std::string>());
  }
  if (!TranscriptionLanguageGuideState::load(languages)) return {};
  return languages;
}

std::string setting_text(const std::vector<std::string>& languages) {
  return base::json::to_compact_string(nlohmann::json(languages));
}

TranscriptionLanguageGuideState::TranscriptionLanguageGuideState(std::vector<std::string> languages)
    : languages_(std::move(languages)) {}

Result<void> TranscriptionLanguageGuideState::load(const std::vector<std::string>& languages) {
  return validate_languages(languages);
}

Result<LanguageGuideSnapshot> TranscriptionLanguageGuideState::snapshot() const {
  // Only the codes are copied under the lock; the other snapshot members take their defaults.
  return languages_.with_locked_const(
      [](const std::vector<std::string>& languages) { return LanguageGuideSnapshot{languages}; });
}

Result<LanguageGuideSnapshot> TranscriptionLanguageGuideState::set_languages(
    store::StoreHandle& store, const std::vector<std::string>& languages) {
  // The connection is tested before the list, so a closed store is reported even when the list is
  // invalid too. The result lives only for this statement and is released before the save.
  if (auto db = store.connection(); !db) return fail(std::move(db).error());
  TRY(validate_languages(languages));
  // The lock is held until the function returns. Two changes therefore cannot interleave and leave
  // the row with one choice and memory with the other.
  auto current = TRY(languages_.lock());
  TRY(store::save_setting(store, kSettingKey, setting_text(languages)));
  *current = languages;
  return LanguageGuideSnapshot{languages};
}

}  // namespace corvalune::transcription_language_guide
