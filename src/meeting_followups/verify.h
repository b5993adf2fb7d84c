#pragma once
// Verification of one proposed follow-up against the transcript: seven narrow model questions in a fixed
// order (binding, clause, intent, performer, timing, time tokens, field audit), each answer checked
// mechanically against the stored text. A proposal passes only when its source holds, letter for letter,
// a clause that promises, requests or assigns this future action; owner and due are kept only when they
// stand literally in the evidence, never invented.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_followups/records.h"

namespace corvalune::meeting_followups {

inline constexpr std::string_view kSourceExceedsWindow =
    "The follow-up source exceeds this model's window. Nothing was changed.";
inline constexpr std::string_view kFieldsExceedWindow =
    "The follow-up fields exceed this model's window. Nothing was changed.";
inline constexpr std::string_view kSourceUnreadable = "The follow-up source could not be read. Nothing was changed.";
inline constexpr std::string_view kInvalidContext = "The follow-up cited invalid context. Nothing was changed.";
inline constexpr std::string_view kUnknownContext = "The follow-up cited unknown context. Nothing was changed.";
inline constexpr std::string_view kClauseUnreadable =
    "The follow-up clause could not be selected. Nothing was changed.";
inline constexpr std::string_view kNonliteralClause =
    "The follow-up cited a nonliteral action clause. Nothing was changed.";
inline constexpr std::string_view kIntentUnreadable = "The follow-up intent could not be read. Nothing was changed.";
inline constexpr std::string_view kPerformerUnreadable =
    "The follow-up performer could not be read. Nothing was changed.";
inline constexpr std::string_view kTimingUnreadable = "The follow-up timing could not be read. Nothing was changed.";
inline constexpr std::string_view kFieldsUnvalidated =
    "The follow-up fields could not be validated. Nothing was changed.";

struct Verification {
  enum class Kind { verified, unsupported, failed };
  Kind kind = Kind::unsupported;
  VerifiedAction action = {};  // verified only
  std::string message = {};    // failed only
};

// Rewrites the proposal's owner and due in place (also on the unsupported and failed outcomes, as far as
// the stages before the stop got).
Verification verify_against_transcript(Change& proposal, const PromptSource& source,
                                       const std::vector<PromptSource>& context, const ModelHandle& model);

// The value when it is non-blank, untrimmed-equal, at most 120 characters, free of NUL, (as an owner) no
// generic speaker label, and written byte for byte in one passage (an owner may also equal a speaker).
std::optional<std::string> check_literal_field(const std::optional<std::string>& value,
                                               const std::vector<PromptSource>& passages, bool as_owner);
bool plausible_time_phrase(std::string_view phrase);

// The clauses of a source text offered when the model's quote was not literal: null first, then each
// trimmed clause of 1 to 1200 bytes, then the untrimmed whole text when it fits.
std::vector<std::optional<std::string>> clause_alternatives(std::string_view text);

struct TimeToken {
  std::size_t id = 0;
  std::size_t source = 0;  // passage index
  std::string text = {};
  std::size_t offset = 0;  // byte offset in the passage's text
};
// The word-boundary segments of every passage that are not blank, numbered across the passages.
std::vector<TimeToken> tokenize_passages(const std::vector<PromptSource>& passages);
// The passage text from the start token's first byte to the end token's last; none for null/null or an
// invalid range.
std::optional<std::string> span_from_tokens(const std::vector<TimeToken>& tokens,
                                            const std::vector<PromptSource>& passages,
                                            std::optional<std::uint64_t> start, std::optional<std::uint64_t> end);

}  // namespace corvalune::meeting_followups
