#pragma once
// The live and the final transcript: reading transcript rows from the capture service's events, keeping
// the newest rows in the recording state, agreeing on names for the meeting's generic speaker labels,
// and storing live rows and the final transcript in the store's recording in progress.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sidecar/state.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::sidecar {

struct EventOutcome;

// The live transcript the state keeps.
inline constexpr std::size_t kLiveUtteranceLimit = 200;
// Rows that must agree on one name before a generic label takes it everywhere.
inline constexpr std::uint64_t kNameConsensusRows = 3;
inline constexpr base::SentenceKey kSavingTranscriptFailed = "Saving the transcript failed: {0}";

// The rows of an `utterances` array in array order; malformed elements are skipped (no array: none).
std::vector<LiveUtterance> read_transcript_rows(const nlohmann::json& utterances);

// Words in a text: maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

// Gives each generic label of the meeting's audio ("S3", "Speaker 2") the name that at least three of
// its rows were attributed to, on its other rows too; `labels` holds each row's speaker before
// attribution. A label with conflicting names, a name already used as a real speaker, and a name two
// labels would claim are left alone.
void apply_name_consensus(std::vector<LiveUtterance>& rows,
                          const std::vector<std::optional<std::string>>& labels);

// After the state lock: stores the event's live row or final transcript in the recording in progress.
// A store that is not open skips this silently. A failure is the sentence to report.
Result<void, base::Sentence> store_transcript(store::StoreHandle& store, const EventOutcome& outcome);

}  // namespace corvalune::sidecar
