/*
 * Wires the briefings into the application: the shared services are gathered into one Lifecycle,
 * and the manager gets callbacks that look those services up when they are called. Building comes
 * first and leaves the manager's slot empty; start_briefings fills it, and from then on calendar
 * publications and the command reach the manager. Stopping goes through the same slot.
 */
#include "meeting_continuity/component.h"

#include <string>
#include <utility>
#include <vector>

#include "agenda/component.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "language_model/bridge.h"
#include "shell/shell.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"
#include "workflow_analysis/speech_acts.h"

namespace corvalune::meeting_continuity {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, store, language_model, ui_language, data_folder, calendar_source] = TRY(
      (shared.take<shell::ShellRef, base::Slot<store::StoreHandle>,
                   base::Slot<language_model::LanguageModelBridge>, base::Slot<ui_language::UiLanguageState>,
                   base::DataFolder, calendar::ManagerSource>()));
  // Held on the heap so that its address survives the return: `commands` and the calendar callback
  // below both keep references into it.
  auto lifecycle = std::unique_ptr<Lifecycle>(new Lifecycle{.shell = shell,
                                                            .store = store,
                                                            .language_model = language_model,
                                                            .ui_language = ui_language,
                                                            .data_folder = data_folder,
                                                            .calendar_source = calendar_source});
  // Each calendar publication starts the prefetch for the meetings it lists.
  lifecycle->calendar.published = [&view = *lifecycle](calendar::CalendarManager& calendar) {
    // Empty until start_briefings has run; a publication before that is dropped.
    auto briefings = view.manager.get();
    if (!briefings) return;
    // The language is part of the fingerprint's input, so a prefetched briefing serves a later
    // request only if that request passes the same language string.
    briefings->after_publication(briefing_meetings(calendar),
                                 ui_language::is_chinese(view.ui_language) ? "zh-CN" : "en",
                                 base::clock().unix_millis());
  };
  return lifecycle;
}

void provide_lifecycle(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.manager);
  shared.provide(lifecycle.calendar);
  shared.provide(lifecycle.discussion);
  shared.provide(lifecycle.excerpts);
}

// The lambdas capture slots by reference and read them at each call, so a service that is set
// later is found without rebuilding the manager. The Lifecycle must therefore outlive the
// manager's threads.
Result<void> start_briefings(Lifecycle& lifecycle, const base::StartContext&) {
  BriefingHandles handles;
  handles.store = [&store = lifecycle.store] { return store.get(); };
  handles.meetings = [&calendar = lifecycle.calendar_source] {
    auto manager = calendar.manager();
    return manager ? briefing_meetings(*manager) : std::vector<BriefingMeeting>{};
  };
  handles.model_state = [&bridge_slot = lifecycle.language_model] {
    auto bridge = bridge_slot.get();
    // No bridge reads as a model still to be set up, so request_briefing stops before it starts a
    // job.
    if (!bridge) return ModelState{.provider = {}, .model = {}, .needs_setup = true};
    const auto status = bridge->status();
    return ModelState{.provider = status.provider,
                      .model = status.model,
                      .needs_setup = status.download_required || status.local_only_required ||
                                     status.repair_required || status.runtime_required};
  };
  handles.model_client =
      [&bridge_slot = lifecycle.language_model](
          std::shared_ptr<BriefingRequestTracker> tracker) -> std::shared_ptr<discover::StageClient> {
    auto bridge = bridge_slot.get();
    // The bridge is looked up a second time here and may have gone since the state was read; the
    // job then receives a null client.
    if (!bridge) return nullptr;
    return make_briefing_model_client(std::move(bridge), std::move(tracker));
  };
  handles.emit = [&shell = lifecycle.shell](std::string_view event, const std::string& payload) {
    if (!shell.has()) return;
    base::ignore_failure(shell().emit(event, payload, std::string_view("main")),
                         "a briefing the window missed is asked for again by the page");
  };
  handles.agenda = [&data_folder = lifecycle.data_folder](std::string_view key) {
    // No agenda text counts as an empty agenda and does not fail the request.
    return agenda::prompt_items(data_folder, std::string(key)).value_or(std::string());
  };
  handles.speech_acts = workflow_analysis::speech_act_pass();
  handles.discussion = [&runner = lifecycle.discussion](
                           const DiscussionRequest& request) -> Result<std::optional<std::int64_t>> {
    // Tested at each call, because `run` may still be unset when the manager is created.
    if (!runner.run) return fail(uncoded, "Discover is not running.");
    return runner.run(request);
  };
  // Set last, so whoever finds the manager in the slot finds it with its handles filled in.
  lifecycle.manager.set(std::make_shared<BriefingManager>(std::move(handles)));
  return ok();
}

void stop_briefings(Lifecycle& lifecycle) {
  // The stopped manager stays in the slot; a later publication still reaches it, but no new
  // prefetch pass is accepted.
  if (auto briefings = lifecycle.manager.get()) briefings->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_briefing_commands(registrar, lifecycle.commands);
}

}  // namespace corvalune::meeting_continuity
