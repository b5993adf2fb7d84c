#pragma once
// Which recordings a run may read, decided before any transcript is searched and without showing the
// model any transcript: a question over the whole history stays searchable, a question that names one
// meeting (by title, date or attendee) is narrowed to it, and a bare reference ("how did it go?") goes
// back to the user as a clarification, with the metadata-matched recordings as choices.
//
// Three staged calls decide ("controller-reference", "controller-reference-intent", "controller-scope");
// every outcome after the first call is saved as a scope step of the run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "discover/retrieval/recording_cards.h"
#include "discover/run/run_view.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::size_t kMostTargetedRecordings = 3;

struct ScopeReply {
  ReplyWord<kReferenceScopeWords> scope;
  std::string prompt;
  std::vector<std::string> recordings;      // card ids ("R1" …)
  ReplyWord<kReferenceIntentWords> intent;  // corpus/recording, or overview/fact/empty
  bool operator==(const ScopeReply&) const = default;
};

using MatchedRecordings = std::unordered_set<std::int64_t>;

// Nothing (the run searches, perhaps narrowed), or the clarification the run asks instead.
Result<std::optional<Clarification>> resolve_chat_scope(RunContext& run);

Result<ScopeReply> parse_scope_reply(std::string_view reply);
// The named cards' recording ids, in the order named, each once.
Result<std::vector<std::int64_t>> check_scope_cards(std::span<const std::string> named,
                                                    std::span<const RecordingCard> cards,
                                                    const MatchedRecordings& matched);
// An AMBIGUOUS reply as the clarification it asks for; the choices' dates at the run's offset.
Result<Clarification> validate_scope_reply(const ScopeReply& reply, std::span<const RecordingCard> cards,
                                           const MatchedRecordings& matched, std::int32_t utc_offset_seconds);
// "C1", "C2" … labelled "{local start day} · {title}", one per id that has a card; dates at the run's
// offset.
std::vector<ClarificationChoice> clarification_choices(std::span<const std::int64_t> ids,
                                                       std::span<const RecordingCard> cards,
                                                       std::int32_t utc_offset_seconds);
// Stores the clarification on the run's row (controller action 'clarify').
Result<void> save_clarification(RunContext& run, const Clarification& clarification);

}  // namespace corvalune::discover
