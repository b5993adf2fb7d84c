#pragma once
// The facts pass of memory enrichment: a finished recording is read in overlapping windows of at most nine
// transcript rows, seven rows apart, and for each window not yet read the model is asked (at most twice)
// for up to eight facts, each a literal span of one turn plus six fields citing the window's turns. The
// host checks every fact against the transcript with the dialogue-graph operations (turn packet, question
// test, field derivation, supporting exchange, proposal) and learns it into the memory ledger. Each
// window's outcome is recorded so later runs skip it while the transcript stays as it was read.
//
// Runs on the caller's worker thread and blocks while the model answers; the store lock is taken for each
// short store step, never across a model call.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/dialogue_graph/packet.h"

namespace corvalune::store {
class StoreHandle;
struct UtteranceRow;
}  // namespace corvalune::store
namespace corvalune::language_model {
struct ModelClient;
}

namespace corvalune::memory_enrichment {

inline constexpr std::string_view kFactsPassName = "facts";
inline constexpr std::string_view kNotFinalized = "Memory enrichment requires a finalized recording.";
inline constexpr std::string_view kPassErrorPrefix = "memory enrichment model: ";
inline constexpr std::string_view kOversizeDetail = "window exceeds the packet budget";
inline constexpr std::string_view kCappedDetail = "more facts than one window may keep";
inline constexpr std::string_view kOmittedFacts = "reply omitted facts";
inline constexpr std::string_view kBadFactShape = "reply facts lack the candidate or field shape";
inline constexpr std::size_t kWindowRows = 9;
inline constexpr std::size_t kFactsPerWindow = 8;
inline constexpr std::size_t kWindowJsonBytes = 12'000;

// The facts instruction (1,806 bytes) and the note appended to the user message of the second attempt.
extern const std::string_view kFactsInstruction;
extern const std::string_view kRetryNote;

// What a pass did; `enrich_recording` adds the speech-acts pass's window counters to the facts pass's.
struct EnrichmentCounts {
  std::uint64_t facts_learned = 0;
  std::uint64_t windows_complete = 0;
  std::uint64_t windows_capped = 0;
  std::uint64_t windows_failed = 0;
  std::uint64_t windows_oversize = 0;
  std::uint64_t windows_skipped = 0;  // recorded by an earlier run
  std::uint64_t model_requests = 0;
  bool operator==(const EnrichmentCounts&) const = default;

  // Windows this run recorded, whatever their outcome: zero means the run made no progress.
  std::uint64_t windows_recorded() const {
    return windows_complete + windows_capped + windows_failed + windows_oversize;
  }
};

// Reads every window of the recording not yet recorded for the facts pass and learns its facts.
Result<EnrichmentCounts> extract_facts(store::StoreHandle& store, const language_model::ModelClient& client,
                                       std::int64_t recording_id);

// The window's rows as passage rows, stopping at the first row without a stable id.
std::vector<discover::dialogue_graph::SourceRow> window_rows(std::span<const store::UtteranceRow> rows);

// {"turns":[{"id":"T1","speaker":…,"text":…},…]}: the window's rows numbered from 1, compact.
std::string facts_user_message(std::span<const store::UtteranceRow> rows);

// The reply's facts, optional fields filled in, every one of them well formed; or the attempt's failure
// text ("reply: …", "reply omitted facts", "reply facts lack the candidate or field shape").
Result<std::vector<nlohmann::json>> read_facts_reply(std::string_view reply);

// "closed-dialogue-memory-v1:" and the lower-case hexadecimal SHA-256 of the facts instruction.
std::string facts_protocol();

// The schema a facts reply must follow: up to eight facts, each a candidate and the six fields.
nlohmann::json facts_output_schema();

}  // namespace corvalune::memory_enrichment
