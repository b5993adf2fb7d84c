#include "discover/component.h"

#include "discover/discover_manager.h"
#include "discover/document_reading.h"
#include "discover/model_readiness.h"
#include "discover/research_pipeline.h"
#include "discover/run/retrieval_arm.h"

namespace corvalune::discover {

// The Discover manager (a member of the services) takes its retrieval arm from the environment; a run
// researches through the pipeline (a continued run through the resume from its saved evidence), waits
// for its model there, and writes its chat's selected context at start.
Result<void> create_runs(Lifecycle& lifecycle) {
  RunServices& runs = lifecycle.runs;
  runs.retrieval_arm = parse_retrieval_arm(runs.environment.find("CORVALUNE_DISCOVER_ARM"));
  runs.stages = research_stages({.check_model_ready = [&runs](RunContext& run, RunState waiting) {
    return check_model_ready(run, waiting, runs.readiness);
  }});
  // A meeting's sources are read through the meeting workspace, agenda included.
  runs.attached.write_context =
      [meeting_sources = lifecycle.meeting_sources](
          store::StoreHandle& store, std::int64_t run_id, const std::optional<std::string>& chat_key,
          std::optional<std::int64_t> parent_run_id, std::optional<std::int64_t> meeting_session_id) {
        return write_selected_context(store, run_id, chat_key, parent_run_id, meeting_session_id,
                                      meeting_sources);
      };
  // Every later save of the ledger checks the frozen sources through the same reader.
  install_document_reading(runs.attached, lifecycle.meeting_sources);
  return ok();
}

void cancel_run(Lifecycle& lifecycle) {
  base::ignore_failure(lifecycle.runs.manager.cancel(), "a poisoned slot has no run");
}

void stop_runs(Lifecycle& lifecycle) {
  lifecycle.runs.manager.stop();
}

}  // namespace corvalune::discover
