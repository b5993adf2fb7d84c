/*
 * Turns raw vocabulary terms into an accepted list and keeps that list in memory and in a settings
 * row. Stored rows and page changes both pass through normalize_terms, where blank or repeated
 * terms are dropped but any broken limit refuses the whole list. A change is normalised first,
 * then saved and put in memory under one lock.
 */
#include "transcription_vocabulary/vocabulary.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::transcription_vocabulary {
namespace {

// Characters that would let a term break out of the prompt or list it is placed in.
constexpr std::string_view kAsciiDelimiters = "<>[]{}:,;\\\"";
// This separator and the next take three bytes each in UTF-8, so they are searched as whole
// strings. Adding them to the delimiter set would match single bytes and refuse other characters
// that share them, such as the ellipsis.
constexpr std::string_view kLineSeparator = "\u2028";
constexpr std::string_view kParagraphSeparator = "\u2029";

// Returns a view into the given text, so it is valid only as long as that text. In "  New York "
// the first other character is at 2 and the last at 9, giving 8 characters. A text of spaces alone
// must return early, because substr would throw on npos.
std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool has_forbidden_character(std::string_view term) {
  return base::has_control_characters(term) ||
         term.find_first_of(kAsciiDelimiters) != std::string_view::npos ||
         term.find(kLineSeparator) != std::string_view::npos ||
         term.find(kParagraphSeparator) != std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> normalize_terms(const std::vector<std::string>& terms) {
  if (terms.size() > kMaxTerms) return fail(uncoded, std::string(kTooManyTermsText));
  std::vector<std::string> accepted;
  std::size_t total = 0;
  for (const auto& raw : terms) {
    const std::string_view term = trim_spaces(raw);
    if (term.empty()) continue;
    const std::size_t characters = base::scalar_count(term);
    if (characters > kMaxTermCharacters) return fail(uncoded, std::string(kTermTooLongText));
    if (has_forbidden_character(term)) return fail(uncoded, std::string(kForbiddenCharacterText));
    // The comparison is exact, so "API" and "api" both stay. Repeats are skipped before the total
    // grows and cost nothing of it.
    if (std::find(accepted.begin(), accepted.end(), term) != accepted.end()) continue;
    total += characters;
    // This limit can bite before the count does: 16 terms of 64 characters reach exactly 1024 and
    // pass, and one more character fails.
    if (total > kMaxTotalCharacters) return fail(uncoded, std::string(kTooLongInTotalText));
    accepted.emplace_back(term);
  }
  return accepted;
}

std::vector<std::string> terms_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto parsed = base::json::parse(*stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> terms;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    terms.push_back(item.get<std::string>());
  }
  auto loaded = VocabularyState::load(terms);
  // The normalised list is returned, so a row with padded or repeated terms loads cleaned up; the
  // row itself is not rewritten here.
  return loaded ? std::move(*loaded) : std::vector<std::string>{};
}

std::string setting_text(const std::vector<std::string>& terms) {
  return base::json::to_compact_string(nlohmann::json(terms));
}

VocabularyState::VocabularyState(std::vector<std::string> terms) : terms_(std::move(terms)) {}

Result<std::vector<std::string>> VocabularyState::load(const std::vector<std::string>& terms) {
  return normalize_terms(terms);
}

Result<VocabularySnapshot> VocabularyState::snapshot() const {
  return terms_.with_locked_const(
      [](const std::vector<std::string>& terms) { return VocabularySnapshot{terms}; });
}

Result<VocabularySnapshot> VocabularyState::set_terms(store::StoreHandle& store,
                                                      const std::vector<std::string>& terms) {
  if (auto db = store.connection(); !db) return fail(std::move(db).error());
  auto normalized = TRY(normalize_terms(terms));
  // Taken only after normalising, so a refused list never waits for it, and held through the save
  // so that concurrent changes reach row and memory in the same order.
  auto current = TRY(terms_.lock());
  TRY(store::save_setting(store, kSettingKey, setting_text(normalized)));
  *current = normalized;
  // Memory has already received its own copy, so the local list can be moved into the reply.
  return VocabularySnapshot{std::move(normalized)};
}

}  // namespace corvalune::transcription_vocabulary
