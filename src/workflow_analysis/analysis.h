#pragma once
// Answers one workflow request ("next steps", "open questions and risks") against finished recordings from
// the speech acts the dialogue graph extracted (rows of memory_acts), not from the transcript afresh:
//   1. which statement kinds the request asks for (a small model stage, cached per request text), unless
//      the caller names them;
//   2. per recording, the statements of those kinds in the states that count, with the turns they answer;
//   3. the model checks them in batches of at most eight (support, outside or uncertain);
//   4. supported statements become cited findings; what could not be checked is listed as unchecked.
// Synchronous and blocking: callers run it on a worker thread. Meeting text never leaves this module
// except in the model requests and the result.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "language_model/model.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflow_analysis {

inline constexpr std::string_view kCancelled = "Workflow cancelled.";
inline constexpr std::string_view kKindsUnreadable =
    "The workflow could not tell which kinds of statement its request asks for.";
inline constexpr base::SentenceKey kModelError = "workflow analysis model: {0}";

// Makes sure a recording's speech acts exist (running the speech-act pass with the same model client when
// they are missing) and answers how many model requests it made, or its error text.
using SpeechActPass = std::function<Result<std::uint64_t>(
    store::StoreHandle& store, language_model::Model& model, std::int64_t recording)>;

struct AnsweredTurn {
  std::string stable_id = {};
  std::optional<std::string> speaker = {};
  std::string text = {};
  std::int64_t start_ms = 0;
};

struct AnalysisFinding {
  std::string session_title = {};
  std::string kind = {};
  std::string state = {};
  std::string quote = {};
  std::string stable_id = {};
  std::vector<AnsweredTurn> answers = {};
  std::optional<std::string> speaker = {};
  std::int64_t session_id = 0;
  std::int64_t start_ms = 0;
  bool needs_context = false;  // it answers a turn that itself carries a statement
};

struct UncheckedItem {
  std::optional<std::int64_t> start_ms = {};
  std::string kind = {};  // "window" or "statement"
  std::string quote = {};
  std::optional<std::string> speaker = {};
  std::int64_t session_id = 0;
};

struct StatementCheck {
  std::string kind = {};
  std::string state = {};
  std::string quote = {};
  std::string stable_id = {};
  std::string verdict = {};  // "support", "outside", "uncertain" or "unreadable"
  std::int64_t session_id = 0;
};

enum class AnalysisOutcome : std::uint8_t { findings, unverified, no_match };
std::string_view to_text(AnalysisOutcome outcome);

struct WorkflowAnalysis {
  std::string request = {};
  std::vector<std::string> kinds = {};
  std::vector<AnalysisFinding> findings = {};
  std::vector<UncheckedItem> unchecked = {};
  std::vector<StatementCheck> checks = {};
  std::uint64_t candidates = 0;
  std::uint64_t model_calls = 0;
  AnalysisOutcome outcome = AnalysisOutcome::no_match;
};

struct AnalysisInput {
  std::vector<std::int64_t> recordings = {};
  std::string request = {};
  // Absent or empty: the request decides (kinds stage and cache). Otherwise used as given, and the check
  // stage asks whether each statement really is its kind.
  std::optional<std::vector<std::string>> kinds = {};
  std::shared_ptr<const std::atomic<bool>> cancel = {};
};

// The model is the caller's: it chooses consumer and priority, and may refuse requests.
Result<WorkflowAnalysis> analyze_meeting(store::StoreHandle& store, language_model::Model& model,
                                         const SpeechActPass& speech_acts, const AnalysisInput& input);

// The kinds a kinds-stage reply chooses (every kind when it chooses none); none for an unusable reply.
std::optional<std::vector<std::string>> read_kinds_reply(std::string_view reply);
// The verdicts P1..Pn of a check reply, each "support", "outside" or "uncertain"; none for an unusable reply.
std::optional<std::vector<std::string>> read_verdicts(std::string_view reply, std::size_t count);

// The trimmed text, or its first `limit` characters with trailing white space trimmed and "…" appended.
std::string shorten(std::string_view text, std::size_t limit);

// Forgets every cached request (tests only).
void clear_kinds_cache();

}  // namespace corvalune::workflow_analysis
