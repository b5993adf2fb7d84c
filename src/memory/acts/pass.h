#pragma once
// The speech-acts pass: reads a finished recording once, in windows of seven utterances with up to three
// earlier ones as context, cuts the window's utterances into numbered sentences and has the model classify
// them against a closed list of acts (a decision taken, refused or postponed, a promise, a proposal, an
// open question, a requirement, an objection, a risk, a problem, or none). The host checks every verdict
// (the act is in the list, and the verdict repeats the first words of its sentence), resolves the cited
// sentence and context ids to utterance stable ids, and stores a window's acts in one transaction only
// while the transcript is still the one the pass began with. Each window's outcome is recorded under the
// pass "acts", so a handled window is not asked again while the transcript stays.
//
// Runs on its caller's worker thread, one model call after another; the store lock is taken only for each
// database step, never while the model works.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language_model/model.h"
#include "store/enrichment_limits.h"

namespace corvalune::store {
class StoreHandle;
struct UtteranceRow;
}  // namespace corvalune::store

namespace corvalune::memory::acts {

inline constexpr std::string_view kPassName = "acts";
inline constexpr std::string_view kNotFinalized = "Speech acts require a finalized recording.";
inline constexpr std::string_view kPassErrorPrefix = "speech acts model: ";
inline constexpr std::string_view kOversizeDetail = "window exceeds the packet budget";
inline constexpr std::size_t kPrimaryRows = store::kEnrichmentWindowStride;
inline constexpr std::size_t kContextRows = 3;
inline constexpr std::size_t kBatchSentences = 30;
inline constexpr std::size_t kWindowJsonBytes = 12000;
inline constexpr std::uint32_t kUtteranceLimit = store::kEnrichmentRowLimit;

// What one run did, in the order the memory enrichment adds them to its own counters.
struct PassResult {
  std::uint64_t acts_stored = 0;
  std::uint64_t windows_completed = 0;
  std::uint64_t windows_capped = 0;  // never counted by this pass
  std::uint64_t windows_failed = 0;
  std::uint64_t windows_oversize = 0;
  std::uint64_t windows_skipped = 0;  // already recorded
  std::uint64_t model_calls = 0;
  bool operator==(const PassResult&) const = default;
};

// One sentence of a primary row, trimmed, with its row's position in the window (context rows first).
struct Sentence {
  std::string text = {};
  std::size_t row = 0;
  bool operator==(const Sentence&) const = default;
};

// One act to store, as a row of memory_acts.
struct MemoryAct {
  std::string stable_id = {};
  std::string kind = {};
  std::string state = {};
  std::string quote = {};
  std::vector<std::string> responds_to = {};
  std::int64_t refused_links = 0;
  bool needs_context = false;
  std::vector<std::string> replaces = {};
  bool operator==(const MemoryAct&) const = default;
};

// The values every record of one window shares.
struct WindowFacts {
  std::int64_t session_id = 0;
  std::int64_t window_index = 0;
  std::int64_t first_row = 0;
  std::int64_t last_row = 0;
  std::int64_t source_revision = 0;
  std::string protocol = {};
};

// Makes sure the recording's speech acts exist: classifies every window not yet recorded.
// A failed generation is asked once more and then records the window failed, as does a model that is
// unavailable; a cancel ends the pass.
Result<PassResult> classify_speech_acts(store::StoreHandle& store, language_model::Model& model,
                                        std::int64_t session_id);

// Inserts the window's acts in one transaction while the recording's source revision still equals
// `expected_revision` (otherwise nothing, 0); an act already stored is kept and not counted.
Result<std::int64_t> store_acts(store::StoreHandle& store, std::int64_t session_id,
                                std::int64_t expected_revision, std::int64_t window_index,
                                std::string_view protocol, const std::vector<MemoryAct>& acts);

// The sentences of the window's primary rows (those after the first `context_rows`).
std::vector<Sentence> window_sentences(std::span<const store::UtteranceRow> rows, std::size_t context_rows);

// Records the window's outcome under the pass "acts" (only while the source revision holds).
Result<void> record_acts_window(store::StoreHandle& store, const WindowFacts& window,
                                std::string_view outcome, std::int64_t attempts, std::int64_t facts,
                                std::string_view detail);

// The first three whitespace-separated pieces, each stripped of leading and trailing characters that are
// neither letters nor digits and lower-cased, empty pieces dropped, joined by single spaces.
std::string leading_words(std::string_view text);
// Only the text's letters and digits, lower-cased.
std::string alnum_fold(std::string_view text);

// "closed-dialogue-acts-v3:" and the lower-case hexadecimal SHA-256 of the system prompt.
std::string protocol();

}  // namespace corvalune::memory::acts
