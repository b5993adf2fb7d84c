#pragma once
// The research pipeline of a new or follow-up question, and the continuation of an exhausted run: the
// fixed order in which the stages are called on a run's context (readiness, planning, scope, retrieval
// for every branch, qualification of every branch, the bounded controller) and what each ending of the
// controller becomes (the written answer, the evidence-limit report, a clarification, or a pause at the
// reasoning limit). This file also wires the seams the stages leave: the controller's services,
// qualification's hooks, the drop of a passage, the batch screen and the search lookups of verification.

#include <functional>
#include <string_view>

#include "base/result.h"
#include "discover/research_stages.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;
struct ControllerServices;
struct QualificationHooks;

inline constexpr std::string_view kSearchingDetail = "Searching the transcripts";
inline constexpr std::string_view kCheckingDetail = "Checking what the evidence shows";
inline constexpr std::string_view kChooseRecordingDetail = "Choose the recording you meant";
inline constexpr std::string_view kReasoningLimitDetail =
    "Reasoning limit reached. The evidence found so far remains available; continue to run another bounded "
    "review.";
inline constexpr std::string_view kContinuingDetail = "Continuing from the saved evidence";
inline constexpr std::string_view kCancelledError = "cancelled";

// What the pipeline takes from outside the research stages: the wait for the run's model (it shows
// `waiting` while it waits). Unset: the model is taken as ready.
struct PipelineServices {
  std::function<Result<void>(RunContext&, RunState waiting)> check_model_ready;
};

// Carries a new run from its question to its end state. An error is a failure or "cancelled".
Result<void> run_pipeline(RunContext& run, const ProgressSink& progress, const PipelineServices& services = {});
// Continues an exhausted run from its saved evidence: readiness, the resume, then the controller and its
// ending as in the pipeline.
Result<void> continue_from_saved_evidence(RunContext& run, const ProgressSink& progress,
                                          const PipelineServices& services = {});
// The two entries a run body calls, each leaving the run's in-memory branches in `memory` for finishing.
ResearchStages research_stages(PipelineServices services = {});


// The stages' seams as a real run fills them.
QualificationHooks qualification_hooks();
ControllerServices controller_services();
// Sets the run's search lookups (unindexed terms, the phrase check) over the store's search worker.
void attach_search_lookups(RunContext& run);

}  // namespace corvalune::discover
