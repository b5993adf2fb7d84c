#pragma once
// Passages read recording by recording rather than found by a search: a scope's recordings admitted
// whole (reusing passages the run already holds), one recording's rows admitted one row per passage, a
// saved summary split into its usable lines, and the ranking by which list questions order their
// candidate passages before screening. None of these calls the model.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/evidence.h"
#include "discover/run/passages.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::int64_t kMostSubstanceWords = 24;

// The rows of one recording in transcript order, with what each one-row passage carries.
struct RecordingRows {
  std::vector<EvidenceRow> rows;
  std::optional<std::string> title;
  std::int64_t recording_id = 0;
  std::int64_t started_at = 0;
  float score = 0.0f;
};

// The scope's passages (StoreHandle's chunk_passages, at most `limit`) admitted as found by recording,
// each key once, until `keys` holds `limit`; a passage whose rows an admitted passage of its recording
// already covers takes that passage's key.
Result<std::vector<std::string>> admit_branch_passages(RunContext& run, const RecordingScope& scope,
                                                       std::vector<std::string> keys, std::size_t limit);
// Each row admitted as its own passage ("recording:{recording}:{stable id}") until `keys` holds `limit`;
// keys appended before an error stay.
Result<void> recording_passage_packet(RunContext& run, const RecordingRows& group, std::vector<std::string>& keys,
                                      std::size_t limit);
// The summary's lines that are not blank or headings, cleaned of list marks and references.
std::vector<std::string> passage_segments(std::string_view text);

struct BriefingRank {
  std::string key;
  std::int64_t recording = 0;
  std::int64_t substance = 0;  // words the passage covers, capped; 0 with the switch off
  bool mentions = false;       // a row, speaker or the title holds one of the words
  int found_by_rank = 0;       // 0 search hits, 1 recording, 2 similar wording
  std::int64_t score_key = 0;  // -(score × 1000), truncated
  bool operator==(const BriefingRank&) const = default;
};

// One rank per key that names a passage of the run, in key order; the run's substance-rank switch is
// read for each key.
std::vector<BriefingRank> rank_briefing_substance(std::span<const std::string> keys, const RunContext& run,
                                                  std::span<const std::string> words);
// Stable: mentioning first, then search hits, recordings, similar; more substance; higher score.
void sort_briefing_ranks(std::vector<BriefingRank>& ranks);

}  // namespace corvalune::discover
