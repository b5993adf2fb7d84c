#include "discover/component.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agenda/component.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "calendar/component.h"
#include "discover/document_reading.h"
#include "discover/model_readiness.h"
#include "discover/research_pipeline.h"
#include "discover/run/discussion.h"
#include "discover/run/retrieval_arm.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "discover/run_body.h"
#include "document_conversion/import.h"
#include "language_model/client.h"
#include "language_model/discover_probe.h"
#include "meeting_workspace/context.h"
#include "store/store_handle.h"
#include "summary/runs.h"

namespace corvalune::discover {
namespace {

// The missing summaries of a run's chosen recordings, written with the run's model: the summary writers
// ask through the run's gate, so the run's cancel and one-request rule hold.
Result<std::vector<std::int64_t>> prepare_summaries(summary::Summaries& summaries,
                                                    const std::vector<std::int64_t>& chosen,
                                                    StageClient& model) {
  auto generate = [&model](const language_model::ModelClient&, const std::string& id,
                           const language_model::ModelPrompt& prompt) {
    // Written for the person's question, so they go at the question's priority, not behind the background
    // passes the summary writer's own prompts would queue after.
    language_model::ModelPrompt request = prompt;
    request.stream = false;
    request.interactive = true;
    return model.generate(id, request);
  };
  auto context = [&model](const language_model::ModelClient&) { return model.context_size(); };
  return summaries.prepare_summaries(chosen, generate, context);
}

// What was discussed in a briefing's earlier meetings: a run over them on the briefing job's thread and
// through its review budget. The run records its own end (answered, exhausted, failed or cancelled) and
// stays the briefing's discussion whichever it is; only a failure to run it at all is an error.
Result<std::optional<std::int64_t>> run_discussion(RunServices& runs, const DiscussionRequest& request) {
  auto store = TRY(store::require_open(runs.store));
  const RunScope scope{.kind = RunScope::Kind::sessions, .recording_ids = request.session_ids};
  const std::int64_t run =
      TRY(insert_research_run(*store, request.question, scope, std::nullopt, "meeting_briefing"));
  RunShares shares;
  if (request.cancelled) shares.cancel_flag = request.cancelled;
  auto ended = run_body(runs, RunBodyInputs{.store = *store,
                                            .run_id = run,
                                            .question = request.question,
                                            .scope = scope,
                                            .mode = RunMode::new_question(),
                                            .shares = std::move(shares),
                                            .model_client = request.model});
  // An error the run could not record itself is written as its failure, as the run worker does.
  if (!ended) {
    TRY(record_state_and_emit(*store, run, to_text(RunState::failed), ended.error().text(),
                              [](const RunView&) {}));
  }
  return std::optional<std::int64_t>(run);
}

// The commands' way to the runs: start, continuation, cancel and readiness.
RunControl run_control(Lifecycle& lifecycle) {
  RunServices& runs = lifecycle.runs;
  DiscoverManager& manager = lifecycle.manager;
  return RunControl{
      .start = [&runs](const StartRequest& request) { return start_run(runs, request); },
      .continue_run = [&runs](std::int64_t run_id) { return continue_run(runs, run_id); },
      .cancel = [&manager](std::optional<std::int64_t> run_id) { return manager.cancel(run_id); },
      .active_run = [&manager] { return manager.active_run(); },
      .worker_alive = [&manager](std::int64_t run_id) { return manager.worker_alive(run_id); },
      .state = [&runs]() -> Result<std::string> {
        return base::json::to_compact_string(TRY(discover_state(runs)));
      },
      .prepare_model = [&runs] { return prepare_model(runs); },
  };
}

}  // namespace

Lifecycle::Lifecycle(base::Slot<store::StoreHandle>& store,
                     base::Slot<language_model::LanguageModelBridge>& language_model,
                     const base::Environment& environment, const base::DataFolder& data_folder,
                     const shell::ShellRef& shell, base::Slot<telemetry::TelemetryManager>& telemetry,
                     summary::Summaries& summaries, base::Slot<calendar::CalendarManager>& calendar,
                     const DialogueExcerpts& excerpts)
    : runs{.store = store,
           .language_model = language_model,
           .manager = manager,
           .environment = environment,
           .data_folder = data_folder,
           .shell = &shell,
           .telemetry = &telemetry,
           .own_attendee_name = [&calendar] { return calendar::self_name(calendar); },
           .prepare_summaries =
               [&summaries](store::StoreHandle&, const std::vector<std::int64_t>& chosen,
                            StageClient& model) { return prepare_summaries(summaries, chosen, model); },
           .dialogue_excerpt = excerpts.load},
      commands{.shell = shell,
               .store = store,
               .language_model = language_model,
               .environment = environment,
               .run_control = run_control(*this),
               .import_document = [&environment](const std::filesystem::path& path) -> Result<ImportedFile> {
                 auto imported = TRY(document_conversion::import_chosen_document(path, environment));
                 return ImportedFile{std::move(imported.name), std::move(imported.original),
                                     std::move(imported.markdown)};
               }},
      meeting_sources{[&data_folder](store::StoreHandle& handle,
                                     std::int64_t recording) -> Result<MeetingSources> {
        auto context =
            TRY(meeting_workspace::load_meeting_context(handle, agenda::folder_of(data_folder), recording));
        MeetingSources sources{.agenda = std::move(context.agenda), .documents = {}};
        for (auto& document : context.documents)
          sources.documents.push_back({document.id, std::move(document.name), std::move(document.markdown)});
        return sources;
      }} {}

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [store, language_model, environment, data_folder, shell, telemetry, running, calendar, excerpts,
        discussion, probe] =
      TRY((shared.take<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>,
                       base::Environment, base::DataFolder, shell::ShellRef,
                       base::Slot<telemetry::TelemetryManager>, summary::RunningSummaries,
                       base::Slot<calendar::CalendarManager>, DialogueExcerpts, DiscussionRunner,
                       language_model::DiscoverProbe>()));
  auto lifecycle = std::make_unique<Lifecycle>(store, language_model, environment, data_folder, shell,
                                               telemetry, running.summaries, calendar, excerpts);
  discussion.run = [&runs = lifecycle->runs](const DiscussionRequest& request) {
    return run_discussion(runs, request);
  };
  // A model change waits for the run holding the slot; workflow runs wait while one researches.
  probe.holder = [&manager = lifecycle->manager] { return manager.holder(); };
  probe.research_active = [&manager = lifecycle->manager] { return manager.active_run().has_value(); };
  return lifecycle;
}

void provide_runs(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.runs);
  shared.provide(lifecycle.manager);
}

// The run slot takes its retrieval arm from the environment; a run researches through the pipeline (a
// continued run through the resume from its saved evidence), waits for its model there, and writes its
// chat's selected context at start.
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
  base::ignore_failure(lifecycle.manager.cancel(), "a poisoned slot has no run");
}

void stop_runs(Lifecycle& lifecycle) {
  lifecycle.manager.stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_discover_commands(registrar, lifecycle.commands);
}

}  // namespace corvalune::discover
