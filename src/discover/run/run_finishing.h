#pragma once
// Writing how a research run ended: the controller's action, the answer with its sentences, the answered
// verdict, and the whole evidence-limit ending. Each write is one immediate transaction, so a run's row
// never holds an answer without its sentences.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::string_view kEvidenceLimitDetail = "Reporting the evidence limit";
inline constexpr std::string_view kFallbackAnswer =
    "This search could not establish the answer from the passages checked.";

Result<void> set_controller_action(RunContext& run, ControllerAction action);
// Stores the answer text and replaces the run's sentences.
Result<void> save_answer(RunContext& run, std::string_view answer,
                         const std::vector<AnswerSentence>& sentences);
Result<void> record_answered(RunContext& run, std::string_view verdict);
// Controller action abstain, the joined notices (or the fallback sentence) as the answer with one
// unsupported sentence, answered "REFUSED" and state answered, in one transaction; progress reports
// synthesizing with the evidence-limit detail, then answered.
Result<void> report_evidence_limit(RunContext& run);
// The scope notices joined when no branch has accepted evidence and every branch carries one.
std::optional<std::string> joined_branch_notices(const RunContext& run);
// One line per sentence ("- " before a bullet), joined by line feeds.
std::string sentence_texts(const std::vector<AnswerSentence>& sentences);

}  // namespace corvalune::discover
