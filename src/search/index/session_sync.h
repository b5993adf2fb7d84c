#pragma once
// Bringing one recording into the index: its transcript is cut into turn units and overlapping chunks,
// vectors are reused by digest or computed by the capture service, the chunks go to the search core, and
// the result is published in one transaction that acknowledges the outbox row only when the recording
// was not queued again meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "search/index/text_digest.h"
#include "search/index/worker_state.h"

namespace corvalune::search::index {

// One utterance, or one piece of a long one.
struct TurnUnit {
  std::string id;  // "{stable id}#{piece}"
  std::string text;
  std::string speaker_label;
  std::string stable_id;
  std::uint64_t word_start = 0;
  std::uint64_t word_end = 0;  // exclusive
  std::uint64_t token_count = 1;

  std::string labelled_text() const { return speaker_label + ": " + text; }
};

struct RowMapping {
  std::string stable_id;
  std::uint64_t word_start = 0;
  std::uint64_t word_end = 0;
};

struct Chunk {
  std::string chunk_id;
  std::string text;
  std::string speakers;
  std::string title;
  std::string participants;
  std::string embedding_text;
  std::vector<RowMapping> mappings;
};

std::vector<TurnUnit> turn_units(const std::vector<SnapshotUtterance>& utterances);
std::vector<Chunk> build_chunks(std::int64_t recording, const std::vector<TurnUnit>& units,
                                const std::optional<std::string>& title,
                                const std::optional<std::string>& participants);

// Stored vectors by digest; malformed rows (wrong sizes, non-finite or non-unit vectors) are skipped.
Result<std::map<Digest, std::vector<float>>> load_cached_vectors(store::Connection& db, std::string_view query,
                                                                 std::int64_t recording, std::uint64_t dimension);

// One vector per digest in order: the stored one, else the new one at the digest's plan position.
Result<std::vector<float>> assemble_vectors(const EmbeddingPlan& plan, const std::vector<float>& fresh,
                                            std::uint64_t dimension);

// Hands the chunks to the search core (with vectors when computed here).
Result<void> commit_session(search::core::SearchCoreApi& core, std::string_view key, const std::vector<Chunk>& chunks,
                            const std::optional<std::vector<float>>& vectors);

// What the worker does for the requests that arrive while a recording is being indexed, so a search
// waits for a step of the indexing instead of all of it. Either may be empty (nothing is answered then).
struct WhileIndexing {
  // Answers the requests waiting now, without waiting for more.
  std::function<void()> answer_waiting;
  // Runs `work` on a thread of its own and answers requests as they come until it has ended.
  std::function<void(const std::function<void()>& work)> answer_during;
  // Answers requests as they come for at most the given time; false once the worker is told to stop.
  std::function<bool(std::chrono::milliseconds)> answer_for;
};

// The code of a sync whose recording was queued again (edited, or its import ended) while it was being
// published: nothing is wrong, and the worker indexes it again at once.
inline constexpr std::string_view kRecordingRequeued = "recording_requeued";

// Answers requests only while nothing of the recording has reached the core, so every answer comes
// from the index as it was before the recording or after it was published.
Result<void> sync_session(WorkerState& worker, const OutboxSnapshot& snapshot, const WhileIndexing& answering = {});

}  // namespace corvalune::search::index
