#pragma once
// Briefing branches (an overview, an entity description, a status report over every recording) answer
// from several recordings at once. Their retrieval nominates the recordings (metadata that names
// everything the branch's queries name, then the recordings of its search hits that mention those names),
// narrows them to the question's period with a notice of what was left out, gathers a small budget of
// one-utterance passages spread evenly over them (summary lines first, the transcript lines that match
// them), and compacts the candidates to six keys shared between the recordings.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/passage_drops.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::size_t kBriefingBudget = 6;

// The recordings a briefing branch should read, in nomination order, at most `limit`; none for a branch
// that is not a briefing branch.
Result<std::vector<std::int64_t>> entity_candidates(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::string> keys, std::size_t limit);
// The recordings inside the branch's period, newest first, with the branch's scope notice (none inside)
// or coverage note (some left out); unchanged without a period.
Result<std::vector<std::int64_t>> timeframe_notice(RunContext& run, std::uint64_t branch,
                                                   std::vector<std::int64_t> recordings);

// The subject anchor's words, then the content words of the branch's queries, each once.
std::vector<std::string> branch_search_terms(const RunContext& run, std::uint64_t branch);
// Up to `budget` keys of one-utterance passages spread over the recordings (ascending id, as many as the
// budget); summary lines mentioning `terms` are read first when compaction is on.
Result<std::vector<std::string>> gather_briefing_passages(RunContext& run, std::span<const std::int64_t> recordings,
                                                          std::size_t budget, std::span<const std::string> terms);

// The batch screen of candidate passages: the keys its model stage judges off-subject (none when the
// stage fails or its reply cannot be read); an error only for its own failures. `mode` is "exhaustive"
// or "ordinary".
using ScreenBatch = std::function<Result<std::set<std::string>>(
    RunContext& run, std::span<const std::string> keys, std::string_view looking_for,
    const std::optional<std::string>& requirement, std::string_view mode)>;

// At most six keys of a briefing branch's candidates: short speaker-only passages of an overview dropped,
// the wording hits screened when more than six remain, the rest ranked by substance and shared between
// recordings; every dropped key goes through `drop`.
Result<std::vector<std::string>> compact_briefing_candidates(RunContext& run, std::uint64_t branch,
                                                             std::vector<std::string> keys,
                                                             std::string_view looking_for,
                                                             const std::optional<std::string>& requirement,
                                                             std::span<const std::string> search_words,
                                                             const ScreenBatch& screen_batch, const DropPassage& drop);

}  // namespace corvalune::discover
