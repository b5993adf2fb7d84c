#pragma once
// The languages the speech recogniser should expect: up to eight codes from a fixed catalogue, in the
// user's order, kept in one settings row as a compact JSON array and held in memory for the listen and
// file transcription commands. The catalogue goes to the settings view with every reply.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::transcription_language_guide {

inline constexpr std::string_view kSettingKey = "transcription.language_guide";
inline constexpr std::size_t kMaxLanguages = 8;
// A stored row longer than this is ignored at start-up without being read.
inline constexpr std::size_t kMaxStoredBytes = 256;

inline constexpr std::string_view kInvalidChoiceText = "Choose up to 8 supported transcription languages.";

struct LanguageOption {
  std::string_view code;
  std::string_view label;
};

// The 32 supported languages in the order the settings view offers them.
std::span<const LanguageOption> catalogue();

// Valid: at most kMaxLanguages entries, each exactly a catalogue code (letter case as listed, no
// trimming), none twice. Every violation gives kInvalidChoiceText; the list itself is never altered.
Result<void> validate_languages(const std::vector<std::string>& languages);

// The guide a stored row gives at start-up: a row of at most kMaxStoredBytes holding, as its whole text,
// a JSON array of strings that validates; anything else (no row included) gives the empty list.
std::vector<std::string> languages_from_setting(const std::optional<std::string>& stored);

// The settings row's text: a compact JSON array ("[]" when empty).
std::string setting_text(const std::vector<std::string>& languages);

struct LanguageGuideSnapshot {
  std::vector<std::string> languages;
  bool supported = true;
  std::span<const LanguageOption> options = catalogue();
};

class TranscriptionLanguageGuideState {
 public:
  explicit TranscriptionLanguageGuideState(std::vector<std::string> languages = {});

  // Validates a stored guide; when accepted the caller keeps its own list unchanged.
  static Result<void> load(const std::vector<std::string>& languages);

  // A copy of the chosen codes with the catalogue, for the commands and every transcription request.
  Result<LanguageGuideSnapshot> snapshot() const;

  // Checks that the store is open, validates, then writes the row and replaces the choice while holding
  // the choice's lock. After any failure the row and the choice are both unchanged.
  Result<LanguageGuideSnapshot> set_languages(store::StoreHandle& store,
                                              const std::vector<std::string>& languages);

 private:
  base::Guarded<std::vector<std::string>> languages_;
};

}  // namespace corvalune::transcription_language_guide
