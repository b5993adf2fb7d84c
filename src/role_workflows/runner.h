#pragma once
// The runner: walks a run's copy of the graph node by node, records each node's result as a step and
// saves the run after every change with the revision check, until no node is left, a node pauses the run
// for the user, the run is cancelled, or a node fails.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sentence.h"
#include "role_workflows/manager.h"
#include "role_workflows/runs.h"
#include "workflow_analysis/analysis.h"

namespace corvalune::role_workflows {

inline constexpr std::string_view kNothingVerified =
    "Nothing in this meeting could be verified for the workflow. Review the parts that were not checked and "
    "run it "
    "again.";
inline constexpr base::SentenceKey kNoModelAnswered =
    "The workflow could not check this meeting because no local model answered: {0} Choose a model in "
    "Settings › Local AI, then run the workflow again.";
inline constexpr std::string_view kNoModelReason = "the model is not available.";
inline constexpr base::SentenceKey kModelFailed =
    "The workflow could not check this meeting because the local model gave no usable reply: {0}";
inline constexpr std::string_view kGateNothing =
    "The meeting analysis verified nothing an action could be prepared from.";
inline constexpr std::string_view kGateIncomplete =
    "The meeting analysis has incomplete evidence coverage. Review its source passages and rerun the "
    "workflow before "
    "creating an action item.";

// Runs one stretch of the run; on success the run is completed or paused in the database.
Result<void> run_workflow(store::StoreHandle& store, WorkflowRun& run,
                          const std::shared_ptr<RunHandle>& handle, const RunnerServices& services);

// The body of a run's thread: runs the stretch, records a failure or cancellation, counts a failure,
// releases the active run and starts the next queued one.
void run_thread(WorkflowRuns& manager, WorkflowRun run, std::shared_ptr<RunHandle> handle);

// None when an action node may build an item from this input, else why not.
std::optional<std::string> analysis_gate(const nlohmann::json& input);

// The analysis as the analyze step's output stores it.
nlohmann::json analysis_to_json(const workflow_analysis::WorkflowAnalysis& analysis);
// The analyze step's text: one cited line per finding, and a notice of what was not checked.
std::string finding_list(const workflow_analysis::WorkflowAnalysis& analysis);
// The request an analyze node's question asks: a preset question's brief, or the trimmed question.
std::string analysis_request(std::string_view question);

}  // namespace corvalune::role_workflows
