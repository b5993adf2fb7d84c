#include "lib/services.h"

#include <nlohmann/json.hpp>

#include "agenda/component.h"
#include "app_window/windows.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/service_registry.h"
#include "base/thread.h"
#include "calendar/followers.h"
#include "calendar/manager.h"
#include "document_conversion/import.h"
#include "history_transfer/services.h"
#include "language_model/component.h"
#include "language_model/ollama/provider.h"
#include "lib/component.h"
#include "lib/mcp_host.h"
#include "mcp/host.h"
#include "meeting_workspace/drafts.h"
#include "memory_enrichment/enrich.h"
#include "platform/app_paths.h"
#include "platform/opener.h"
#include "recording_events/observer.h"
#include "recordings/commands.h"
#include "search/embedding/embed.h"
#include "search/model/backlog_status.h"
#include "search/model/manager.h"
#include "shell/shell.h"
#include "sidecar/listening.h"
#include "sidecar/recording_now.h"
#include "sidecar/services.h"
#include "storage_startup/gate.h"
#include "storage_startup/startup_stop.h"
#include "store/meeting_link.h"
#include "store/store_handle.h"
#include "summary/commands.h"
#include "summary/live.h"
#include "summary/runs.h"
#include "telemetry/manager.h"
#include "tray/tray.h"
#include "ui_language/surfaces_source.h"
#include "ui_language/ui_language.h"
#include "updates/component.h"
#include "updates/update_manager.h"

namespace corvalune::lib {

struct Services::Core {
  base::Environment environment;
  platform::Opener opener{environment};
  shell::ShellRef shell;
  storage_startup::Gate gate;
  search::embedding::Embedder embedder;
};

// Each view is filled in from the services (`s`) and the views before it. The run services are declared
// before the Discover manager, so an exit that skipped the exit pass (a test) still joins the workers in
// the manager's destructor while what they use is there.
struct Services::Modules {
  explicit Modules(Services& services) : s(services) {}

  Services& s;

  app_window::Windows windows{.shell = s.shell, .gate = s.gate, .language = s.ui_language};
  storage_startup::StopTargets startup_stop{
      .shell = s.shell, .gate = s.gate, .dialog_thread = s.failure_dialog, .environment = s.environment};
  search::model::Services search{
      .shell = s.shell, .store = s.store, .download_source = s.download_source, .environment = s.environment};
  sidecar::Services capture{
      .shell = s.shell,
      .environment = s.environment,
      .windows = windows,
      .store = s.store,
      .tray = s.tray,
      .ui_language = s.ui_language,
      .recording_privacy = s.recording_privacy,
      .vocabulary = s.vocabulary,
      .language_guide = s.language_guide,
      .download_source = s.download_source,
      .sidecar = s.sidecar,
      .state = s.capture_state,
      .language_model = s.language_model,
      .embedder = s.embedder,
      .telemetry = &s.telemetry};
  // The bridge's Ollama provider, made from the environment when the language model is created.
  language_model::ProviderSource model_provider{&language_model::ollama::provider_from};
  // What a model change waits for and workflow runs ask of Discover, filled by Discover as its view is built.
  language_model::DiscoverProbe discover_probe;
  // The calendar's manager, for the briefings, live assistance and the MCP host; filled by the calendar as
  // its view is built.
  calendar::ManagerSource calendar;
  // Memory enrichment of finished recordings (both passes), run by the summaries' threads.
  memory_enrichment::Services enrichment{.store = s.store, .language_model = s.language_model};
  summary::Summaries summaries{summary::Services{
      .shell = s.shell,
      .store = s.store,
      .language_model = s.language_model,
      .capture_listening = [&c = capture] { return sidecar::listening_now(c); },
      .search_ready = [&s = s] { return s.search_ready(); },
      .enrich_recording = [this](std::int64_t recording) -> Result<std::uint64_t> {
        const auto counts = TRY(memory_enrichment::enrich_recording(enrichment, recording));
        return counts.windows_recorded();
      }}};
  // What follows a deletion is filled by the meeting workflows as they build their view.
  recordings::Services recordings{.store = s.store, .summaries = summaries};
  // The meeting workflows set it once the store is open.
  base::Slot<history_transfer::WorkflowSettings> workflow_settings;
  summary::SummaryManager live_assistance{summary::LiveServices{
      .shell = s.shell,
      .store = s.store,
      .language_model = s.language_model,
      .current_meeting = [&calendar = calendar]() -> std::optional<store::LinkedMeeting> {
        auto manager = calendar.manager();
        return manager ? manager->current_meeting() : std::nullopt;
      },
      .expected_agenda =
          [&s = s](const std::optional<std::string>& key) {
            return agenda::prompt_items(s.environment, key);
          }}};
  summary::CommandServices summary_commands{
      .store = s.store,
      .summaries = summaries,
      .live = live_assistance,
      .current_draft_sources = [&s = s](store::StoreHandle& handle, std::int64_t recording,
                                        std::int64_t draft) -> Result<std::vector<summary::PromptSource>> {
        const agenda::Folder folder = agenda::folder_of(s.environment);
        return TRY(meeting_workspace::current_draft(handle, folder, recording, draft)).sources;
      }};
  // The application as the MCP listener sees it, for each of its starts.
  mcp::HostSource mcp_host_source{[&s = s, &calendar = calendar] { return mcp_host(s, calendar); }};
  sidecar::RecordingNow recording_now{[&c = capture] { return sidecar::listening_now(c); }};
  ui_language::SurfacesSource language_surfaces{[&s = s] { return s.language_surfaces(); }};
};

// The views are built once the slots exist; every reference below is bound before anything is called.
Services::Services()
    : core_(std::make_unique<Core>()),
      environment(core_->environment),
      opener(core_->opener),
      shell(core_->shell),
      gate(core_->gate),
      embedder(core_->embedder),
      modules_(std::make_unique<Modules>(*this)),
      windows(modules_->windows),
      startup_stop(modules_->startup_stop),
      search(modules_->search),
      capture(modules_->capture),
      summaries(modules_->summaries),
      recordings(modules_->recordings),
      live_assistance(modules_->live_assistance),
      summary_commands(modules_->summary_commands) {
  // Every object a module may build its view from, each under its own type.
  shared_ = std::make_unique<base::ServiceRegistry>();
  base::ServiceRegistry& shared = *shared_;
  shared.provide(environment);
  shared.provide(opener);
  shared.provide(shell);
  shared.provide(embedder);
  shared.provide(modules_->model_provider);
  shared.provide(modules_->discover_probe);
  shared.provide(modules_->calendar);
  shared.provide(store);
  shared.provide(ui_language);
  shared.provide(recording_privacy);
  shared.provide(vocabulary);
  shared.provide(language_guide);
  shared.provide(download_source);
  shared.provide(tray);
  shared.provide(telemetry);
  shared.provide(updates);
  shared.provide(search_model);
  shared.provide(mcp);
  shared.provide(modules_->mcp_host_source);
  shared.provide(modules_->language_surfaces);
  shared.provide(modules_->windows);
  shared.provide(modules_->recording_now);
  shared.provide(modules_->summaries);
  shared.provide(modules_->live_assistance);
  // What follows the capture service's recordings: each follower subscribes from its own component.
  shared.provide(modules_->capture.observers);
  // The capture service's own components, and the modules that reach it, take it here; assembly still
  // builds it, since views built here hold it.
  shared.provide(modules_->capture);
  // What the workflow modules reach: the language model and the hooks
  // of views still assembled here that they fill as they build their own (what follows a deleted
  // recording, the workflow settings of history files).
  shared.provide(language_model);
  shared.provide(modules_->recordings);
  shared.provide(modules_->workflow_settings);
  views_ = std::make_unique<ModuleViews>();
}

base::ServiceRegistry& shared_services(Services& services) {
  return *services.shared_;
}

ModuleViews& module_views(Services& services) {
  return *services.views_;
}

Services::~Services() = default;

ui_language::Surfaces Services::language_surfaces() {
  return {shell, ui_language, environment, [this](bool chinese) {
            // The update item carries its own label; it follows the language before the menu is drawn.
            if (auto manager = updates.get()) {
              if (auto view = ModuleLine<updates::kModule>::view(*this)) manager->refresh_tray_item(**view);
            }
            if (auto state = tray.get(); state && shell.has())
              base::ignore_failure(state->publish(shell(), chinese), "the tray keeps its old labels");
          }};
}

bool Services::search_ready() {
  auto opened = store.get();
  if (!opened || !opened->is_open()) return false;
  auto status = search::model::backlog_status(*opened);
  // The words of every recording are indexed: vectors the capture service cannot give (or gives in the
  // wrong size) are tried again later and hold nothing up.
  return status && status->words_ready;
}

}  // namespace corvalune::lib
