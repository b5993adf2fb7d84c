#pragma once
// From candidates to accepted members of a list branch: merging the same quote found in two passages of
// one recording and capping the list at five (taken in turn from each passage), the member-content
// screen (counts, headings and sentiments are not members), member verification (an atomic membership
// audit when a set composition stood, else an answer-span review with, for briefing and value branches,
// an entailment audit and for value branches a passage composition), the passage composition that
// derives a value from spoken parts, and the speaker-bound span check of a branch that asks what one
// named participant said. Verdicts are cached in the run per (key, normalised quote, branch).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/exhaustive_state.h"
#include "discover/run/exhaustive_work.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::size_t kMemberCap = 5;

struct MergedCandidates {
  std::vector<ExhaustiveCandidate> candidates;
  bool capped = false;  // the cap dropped candidates
};
MergedCandidates merge_exhaustive_candidates(const RunContext& run, std::vector<ExhaustiveCandidate> candidates,
                                             std::span<const std::string> keys);

struct ContentScreen {
  bool established = false;
  std::vector<ExhaustiveCandidate> kept;
  std::vector<std::string> removed_keys;
};
Result<ContentScreen> screen_exhaustive_content(RunContext& run, std::vector<ExhaustiveCandidate> candidates,
                                                std::string_view requirement, std::string_view claim_template,
                                                std::string_view hint);

// Verifies work.candidates one at a time, filling work.accepted, work.derived, work.removed and
// work.relation_unavailable. The recording note's error ends it.
Result<void> verify_exhaustive_members(RunContext& run, ExhaustiveWork& work);

// The outcome of deriving a value from a quote's spoken parts.
struct CompositionOutcome {
  enum class Kind : std::uint8_t { composed, spoken_total, rejected, unavailable };
  Kind kind = Kind::unavailable;
  std::string answer, derivation;  // composed
  std::string reason;              // rejected
};
CompositionOutcome verify_passage_composition(RunContext& run, std::string_view claim_template,
                                              std::string_view requirement, std::string_view quote,
                                              std::string_view passage);

// The one identity name of the key's recording (title, invited people, named speakers) that the text
// names or that contains the text; none when no name or several do.
std::optional<std::string> match_anchor_in_recording(RunContext& run, std::string_view key, std::string_view text);

// Keeps in work.accepted only members spoken by the branch's speaker anchor.
void check_speaker_bound_spans(RunContext& run, ExhaustiveWork& work);

}  // namespace corvalune::discover
