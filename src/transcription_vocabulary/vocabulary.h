#pragma once
// The custom vocabulary handed to the speech recogniser with every transcription request: names, product
// words and short phrases, validated and normalised here, kept in one settings row as a compact JSON array
// and held in memory for the listen and file transcription commands.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::transcription_vocabulary {

inline constexpr std::string_view kSettingKey = "transcription.hotwords";

// Limits; characters are Unicode scalar values.
inline constexpr std::size_t kMaxTerms = 32;  // entries in the input, before empty ones and repeats go
inline constexpr std::size_t kMaxTermCharacters = 64;
inline constexpr std::size_t kMaxTotalCharacters = 1024;  // of the accepted terms together

inline constexpr std::string_view kTooManyTermsText = "Use at most 32 vocabulary terms.";
inline constexpr std::string_view kTermTooLongText = "Keep each vocabulary term within 64 characters.";
inline constexpr std::string_view kForbiddenCharacterText =
    "Use words or short phrases without control characters or prompt delimiters.";
inline constexpr std::string_view kTooLongInTotalText =
    "Keep custom vocabulary within 1,024 characters in total.";

// The terms in input order, each without leading and trailing U+0020, empty ones and exact repeats
// dropped; or the first failure in input order (too many entries is checked before any term).
Result<std::vector<std::string>> normalize_terms(const std::vector<std::string>& terms);

// The vocabulary a stored row gives at start-up: the whole text as a JSON array of strings that
// normalises; anything else (no row included) gives the empty list.
std::vector<std::string> terms_from_setting(const std::optional<std::string>& stored);

// The settings row's text: a compact JSON array ("[]" when empty).
std::string setting_text(const std::vector<std::string>& terms);

struct VocabularySnapshot {
  std::vector<std::string> terms;
  bool supported = true;
};

class VocabularyState {
 public:
  explicit VocabularyState(std::vector<std::string> terms = {});

  // Validates a stored vocabulary: the normalised list to keep, or the refusal text.
  static Result<std::vector<std::string>> load(const std::vector<std::string>& terms);

  // A copy of the current list, for the commands and for every transcription request.
  Result<VocabularySnapshot> snapshot() const;

  // Checks that the store is open, normalises `terms`, then writes the row and replaces the list while
  // holding the list's lock, so a request built meanwhile sees the old or the new list. After any failure
  // the row and the list are both unchanged.
  Result<VocabularySnapshot> set_terms(store::StoreHandle& store, const std::vector<std::string>& terms);

 private:
  base::Guarded<std::vector<std::string>> terms_;
};

}  // namespace corvalune::transcription_vocabulary
