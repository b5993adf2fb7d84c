#pragma once
// The application's services: every long-lived object, built once by assembly and passed by reference
// to what needs it. Objects that start-up creates later (the store once it is open, the recording
// settings, the capture service state) sit in slots that are empty until then. Each module sees only
// its own view (a struct it declares), filled in here from the members below.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agenda/commands.h"
#include "app_window/windows.h"
#include "base/environment.h"
#include "base/guarded.h"
#include "base/slot.h"
#include "calendar/commands.h"
#include "connected_import/commands.h"
#include "dictation/dictation.h"
#include "discover/commands.h"
#include "discover/meeting_tools/commands.h"
#include "discover/runs.h"
#include "discover/documents/selected_context.h"
#include "document_conversion/import.h"
#include "follow_up_reminder/commands.h"
#include "follow_up_reminder/reminder.h"
#include "history_transfer/services.h"
#include "integrations/commands.h"
#include "language_model/commands.h"
#include "lib/mcp_host.h"
#include "lib/meeting_detection.h"
#include "lib/recording_followers.h"
#include "mcp/commands.h"
#include "meeting_continuity/commands.h"
#include "meeting_workspace/commands.h"
#include "memory_enrichment/enrich.h"
#include "native_meeting_presence/commands.h"
#include "native_messaging/commands.h"
#include "phone_link/services.h"
#include "platform/opener.h"
#include "recordings/commands.h"
#include "role_workflows/commands.h"
#include "workflows/commands.h"
#include "search/embedding/embed.h"
#include "search/model/manager.h"
#include "shell/shell.h"
#include "sidecar/services.h"
#include "storage_startup/gate.h"
#include "storage_startup/startup_stop.h"
#include "summary/commands.h"
#include "summary/live.h"
#include "summary/runs.h"
#include "support/support.h"
#include "translation/translation.h"
#include "updates/update_manager.h"
#include "watermark/state.h"

// Services held only through slots and pointers: their headers stay out of every file that includes this
// one, and each file includes the ones whose members it calls.
namespace corvalune::base {
class NamedThread;
}
namespace corvalune::calendar {
class CalendarManager;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::mcp {
class McpService;
}
namespace corvalune::meeting_presence {
class MeetingPresence;
}
namespace corvalune::native_meeting_presence {
class NativeMeetingPresence;
}
namespace corvalune::native_messaging {
class NativeMessagingBridge;
}
namespace corvalune::role_workflows {
class AutomationScheduler;
class WorkflowRuns;
}
namespace corvalune::workflows {
class MeetingWorkflows;
}
namespace corvalune::recording_privacy::debug_audio {
class RetentionSweeper;
}
namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::tray {
class TrayState;
}
namespace corvalune::ui_language {
class UiLanguageState;
struct Surfaces;
}  // namespace corvalune::ui_language

namespace corvalune::lib {

class Dispatcher;
class TaskRuntime;

// When set (by tests), records the name of each start-up step as it runs, and at exit each component as
// it stops taking new work (`quiesced`) and as it is stopped (`stopped`).
struct StartupTrace {
  base::Guarded<std::vector<std::string>> steps;
  base::Guarded<std::vector<std::string>> quiesced;
  base::Guarded<std::vector<std::string>> stopped;
};

struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // --- Built by assembly ---
  // The process environment the program entry read; set before anything else runs.
  base::Environment environment;
  // Starts the user's programs (addresses in the browser, settings, local servers); its children inherit
  // `environment`.
  platform::Opener opener{environment};
  shell::ShellRef shell;
  storage_startup::Gate gate;  // set when start-up stops on a storage failure; refuses every command
  std::shared_ptr<Dispatcher> dispatcher;
  // Transcript search's embeddings through the capture service: the search index workers embed with it,
  // the capture service bridge connects it to the running process and answers its requests.
  search::embedding::Embedder embedder;
  base::Slot<search::model::SearchModelManager> search_model;
  // Every model request goes through it; its executor and preparation watchers stop at exit.
  base::Slot<language_model::LanguageModelBridge> language_model;
  // Live translation: its manager and loops; the loops stop at exit before the bridge.
  base::Slot<translation::Translation> translation;
  // The MCP service record: its listener is started by start-up when MCP access is on, stopped at exit.
  base::Slot<mcp::McpService> mcp;
  StartupTrace* trace = nullptr;
  // Set by the exit pass, which runs once.
  std::atomic<bool> stopped{false};
  // Usage telemetry and the diagnostics batch; switched on by start-up, its threads joined at exit.
  base::Slot<telemetry::TelemetryManager> telemetry;
  // The update offer and its check thread (stopped at exit).
  base::Slot<updates::UpdateManager> updates;
  // The short-lived threads of start-up (the summary catch-up's wait for search, the system language,
  // the first showing of the window); joined at exit.
  std::unique_ptr<base::NamedThread> summary_watch;
  std::unique_ptr<base::NamedThread> system_language;
  std::unique_ptr<base::NamedThread> startup_window;
  // The reminder watcher (meeting-start and "Stop recording?" reminders); started with the calendars,
  // joined before them at exit.
  std::unique_ptr<base::NamedThread> reminder_watch;
  // The storage failure dialog's thread; joined once the shell's loop has ended (join_after_loop).
  std::unique_ptr<base::NamedThread> failure_dialog;
  // The troubleshooting-audio retention sweep; stopped and joined at exit.
  std::unique_ptr<recording_privacy::debug_audio::RetentionSweeper> debug_audio_sweep;

  // --- Created by start-up ---
  base::Slot<store::StoreHandle> store;
  base::Slot<ui_language::UiLanguageState> ui_language;
  base::Slot<tray::TrayState> tray;
  base::Slot<recording_privacy::RecordingPrivacyState> recording_privacy;
  base::Slot<transcription_vocabulary::VocabularyState> vocabulary;
  base::Slot<transcription_language_guide::TranscriptionLanguageGuideState> language_guide;
  base::Slot<model_download_source::ModelDownloadSourceState> download_source;
  base::Slot<sidecar::Sidecar> sidecar;
  base::Slot<sidecar::CorvaluneState> capture_state;
  // Left empty: no module installs it, so the history commands count capture as idle with no service
  // process running.
  base::Slot<history_transfer::CaptureControl> capture_control;
  // The meeting workflows' settings as history files carry them; set by start-up once the store is open.
  base::Slot<history_transfer::WorkflowSettings> workflow_settings;
  // The meeting workflows' settings and bookkeeping, and the queue of role-workflow runs with its one
  // run thread (stopped at exit); both built by assembly.
  base::Slot<workflows::MeetingWorkflows> meeting_workflows;
  // The queue behind the follow-up reminder panel; built by assembly with the workflow managers.
  base::Slot<follow_up_reminder::FollowUpReminder> follow_up_reminder;
  base::Slot<role_workflows::WorkflowRuns> workflow_runs;
  // Turns the meeting and schedule automations into queued runs; started with the workflows once the
  // store is open, stopped at exit before the run thread.
  base::Slot<role_workflows::AutomationScheduler> automation_scheduler;
  // Meeting detection: the shared presence registry (from assembly on), the browser bridge and native
  // meeting detection (started by start-up, stopped at exit).
  base::Slot<meeting_presence::MeetingPresence> meeting_presence;
  base::Slot<native_messaging::NativeMessagingBridge> bridge;
  base::Slot<native_meeting_presence::NativeMeetingPresence> native_meetings;
  // The calendars: slots, merged meetings and the recording's meeting; its threads stop at exit.
  base::Slot<calendar::CalendarManager> calendar;
  // Briefings before calendar meetings: the one preparation job and the prefetch after each calendar
  // publication; created before the calendars, its threads joined after them at exit.
  base::Slot<meeting_continuity::BriefingManager> briefings;

  // --- What each module sees ---
  app_window::Windows windows{.shell = shell, .gate = gate, .language = ui_language};
  storage_startup::StopTargets startup_stop{
      .shell = shell, .gate = gate, .dialog_thread = failure_dialog, .environment = environment};
  search::model::Services search{
      .shell = shell, .store = store, .download_source = download_source, .environment = environment};
  translation::Services live_translation{.shell = shell,
                                         .bridge = language_model,
                                         .store = store,
                                         .translation = translation,
                                         .live_rows = [this] { return live_translation_rows(); }};
  sidecar::Services capture{
      .shell = shell,
      .environment = environment,
      .windows = windows,
      .store = store,
      .tray = tray,
      .ui_language = ui_language,
      .recording_privacy = recording_privacy,
      .vocabulary = vocabulary,
      .language_guide = language_guide,
      .download_source = download_source,
      .sidecar = sidecar,
      .state = capture_state,
      .language_model = language_model,
      .embedder = embedder,
      .start_search_model_check = [this] { start_search_model_check(); },
      .search_model_downloading = [this] { return search_model_downloading(); },
      .telemetry = &telemetry,
      .translation = live_translation,
      .observers = {&bridge_follower, &summary_follower, &calendar_follower, &workflow_follower,
                    &translation_follower, &search_model_follower, &telemetry_follower, &phone_follower},
      .dictation_event = [this](std::string_view state,
                                std::string_view text) { dictation_event(state, text); },
      .phone = phone_link::capture_hooks(phone),
      .meet_context = [this] { return meet_context(*this); }};
  language_model::Services llm{
      .bridge = language_model,
      .store = store,
      .opener = opener,
      .discover_active_run =
          [this]() -> std::optional<std::string> {
            // A start that holds only its reservation is already past its model check.
            if (!discover_manager.busy()) return std::nullopt;
            const auto run = discover_manager.active_run();
            return run ? std::to_string(*run) : std::string("starting");
          },
      .preparation = {
          .resume_when_model_ready = [this] { translation::resume_when_model_ready(live_translation); },
          .show_setup_message =
              [this](const std::string& message) {
                translation::show_setup_message(live_translation, message);
              },
          .preparation_started = [this] { translation::enter_preparation_setup(live_translation); }}};
  // Memory enrichment of finished recordings (both passes), run by the summaries' threads.
  memory_enrichment::Services enrichment{.store = store, .language_model = language_model};
  // Summaries and titles of finished recordings; their threads stop at exit.
  summary::Summaries summaries{summary::Services{
      .shell = shell,
      .store = store,
      .language_model = language_model,
      .capture_listening = [this] { return capture_listening(); },
      .search_ready = [this] { return search_ready(); },
      .enrich_recording = [this](std::int64_t recording) -> Result<std::uint64_t> {
        const auto counts = TRY(memory_enrichment::enrich_recording(enrichment, recording));
        return counts.windows_recorded();
      }}};
  recordings::Services recordings{
      .store = store, .summaries = summaries, .recording_deleted = [this] { workflows_after_deletion(); }};
  role_workflows::CommandServices workflow_commands{
      .store = store,
      .runs = &workflow_runs,
      .cancel_rows = [](store::Connection& db, std::int64_t run) { return cancel_workflow_run_rows(db, run); },
      .automations_changed = [this] { workflow_automations_changed(); }};
  workflows::CommandServices followup_commands{
      .store = store, .manager = meeting_workflows, .reminder = follow_up_reminder};
  follow_up_reminder::CommandServices reminder_commands{.reminder = follow_up_reminder};
  history_transfer::Services history{
      .shell = shell, .store = store, .capture = capture_control, .workflows = workflow_settings};
  updates::Services update{.shell = shell,
                           .windows = windows,
                           .store = store,
                           .tray = tray,
                           .ui_language = ui_language,
                           .manager = updates,
                           .environment = environment};
  support::Services support{.shell = shell, .telemetry = telemetry, .environment = environment};
  // Live assistance while a recording runs; its worker stops at exit. The current meeting is the
  // calendar's, and agenda mode follows the expected items of that meeting's agenda file.
  summary::SummaryManager live_assistance{summary::LiveServices{
      .shell = shell,
      .store = store,
      .language_model = language_model,
      .current_meeting = [this] { return calendar_current_meeting(); },
      .expected_agenda = [this](const std::optional<std::string>& key) { return expected_agenda_items(key); }}};
  // The subsystems that follow a recording's life, in the order the capture service bridge tells them.
  BrowserBridgeFollower bridge_follower{*this};
  SummaryFollower summary_follower{summaries, live_assistance};
  CalendarFollower calendar_follower{calendar};
  WorkflowFollower workflow_follower{meeting_workflows};
  TranslationFollower translation_follower{live_translation};
  SearchModelFollower search_model_follower{*this};
  TelemetryFollower telemetry_follower{telemetry};
  summary::CommandServices summary_commands{
      .store = store,
      .summaries = summaries,
      .live = live_assistance,
      .current_draft_sources = [this](store::StoreHandle& handle, std::int64_t recording, std::int64_t draft) {
        return current_draft_sources(handle, recording, draft);
      }};
  // A calendar meeting's agenda file and the meeting workspace of a saved recording.
  agenda::Services agenda_commands{.shell = shell, .folder = [this] { return agenda_folder(); }};
  meeting_workspace::Services workspace_commands{
      .store = store,
      .folder = [this] { return agenda_folder(); },
      .shell = &shell,
      .import_document = [this](const std::filesystem::path& path) { return import_document(path); }};
  // Dictation: its session, key watch and short threads (stopped at exit); commands go to the capture
  // service, and its dictation events come back through `capture.dictation_event`.
  base::Slot<dictation::Dictation> dictation_state;
  dictation::Services dictation{
      .shell = shell,
      .windows = windows,
      .store = store,
      .ui_language = ui_language,
      .dictation = dictation_state,
      .send = [this](const nlohmann::json& command) { return send_to_capture(command); },
      .count_insertion_failure = [this] { count_dictation_insertion_failure(); },
      .identify_language = {},
      .accessible_focus = [this] { return platform::read_accessible_focus(environment); }};
  // The phone link: its managed link is created by start-up once the store is open.
  phone_link::Services phone{.shell = shell, .store = store, .capture = capture, .link = {}};
  phone_link::ImportQueueFollower phone_follower{phone};
  // The browser bridge's commands, joined to the capture service, native detection and the calendar.
  native_messaging::Services bridge_commands = browser_bridge_commands(*this);
  native_meeting_presence::Services native_commands{
      .detection = native_meetings, .store = store, .opener = opener};
  calendar::Services calendar_commands{
      .shell = shell, .manager = calendar, .opener = opener, .chinese = [this] { return chinese_interface(); }};
  meeting_continuity::Services briefing_commands{.manager = briefings};

  // Connections to outside services; the manager is created by assembly and loads on first use.
  integrations::Services integrations;
  // Meetings imported from other note-takers: the sources' state, its worker and sign-in threads (stopped
  // at exit).
  connected_import::Services imports;

  // The camera watermark: its state (created by start-up from its setting) and its refresh loop.
  base::Slot<watermark::WatermarkState> watermark_state;
  watermark::Services watermark{.shell = shell,
                                .store = store,
                                .ui_language = ui_language,
                                .state = watermark_state,
                                .is_recording = [this] { return capture_listening(); },
                                .resource_dir = [] { return program_folder(); }};
  // The MCP settings page's commands; the listener they start sees the application through mcp_host.
  mcp::CommandServices mcp_commands{.shell = shell,
                                    .store = store,
                                    .service = mcp,
                                    .host = [this] { return mcp_host(*this); },
                                    .environment = environment};

  // Discover: the one research run and its workers. The run services are declared before the manager, so
  // an exit that skipped the exit pass (a test) still joins the workers in the manager's destructor while
  // what they use is there.
  discover::RunServices discover_runs{.store = store,
                                      .language_model = language_model,
                                      .manager = discover_manager,
                                      .environment = environment,
                                      .shell = &shell,
                                      .telemetry = &telemetry,
                                      .own_attendee_name = [this] { return calendar_self_name(); },
                                      .prepare_summaries =
                                          [this](store::StoreHandle&, const std::vector<std::int64_t>& chosen,
                                                 discover::ModelClient& model) {
                                            return prepare_discover_summaries(chosen, model);
                                          }};
  discover::DiscoverManager discover_manager;

  // The Discover commands; their run control reaches the runs above.
  discover::CommandServices discover_commands{
      .shell = shell,
      .store = store,
      .language_model = language_model,
      .environment = environment,
      .run_control = discover_run_control(),
      .import_document = [this](const std::filesystem::path& path) -> Result<discover::ImportedFile> {
        auto imported = TRY(import_document(path));
        return discover::ImportedFile{std::move(imported.name), std::move(imported.original),
                                      std::move(imported.markdown)};
      }};

  // Meeting chat on a saved recording: a request holds the Discover slot like a run.
  discover::meeting_tools::ChatServices meeting_chat{.runs = discover_runs, .folder = [this] { return agenda_folder(); }};

  // Where agendas live (no folder when the data folder cannot be resolved).
  agenda::Folder agenda_folder() const;
  // The expected items of a calendar meeting's agenda for a prompt; none when there are none or the file
  // is refused (the refusal goes to standard error, without the agenda's text).
  std::optional<std::string> expected_agenda_items(const std::optional<std::string>& key) const;
  // The sources of a chat draft that is still current.
  Result<std::vector<summary::PromptSource>> current_draft_sources(store::StoreHandle& handle, std::int64_t recording,
                                                                   std::int64_t draft);
  // What follows the interface language: the main window's title and the tray.
  ui_language::Surfaces language_surfaces();
  // The display name of the calendar attendee marked as the user (none before the calendar exists).
  std::optional<std::string> calendar_self_name();
  // The missing summaries of a Discover run's chosen recordings, written with the run's model.
  Result<std::vector<std::int64_t>> prepare_discover_summaries(const std::vector<std::int64_t>& chosen,
                                                               discover::ModelClient& model);

  // The search model check beside a capture service launch, on a thread the manager keeps.
  void start_search_model_check();
  // A recording is being captured now.
  bool capture_listening() const;
  // The interface language is Chinese.
  bool chinese_interface() const;
  // Transcript search has indexed every recording.
  bool search_ready();
  // Whether the search model manager is downloading now (false before it exists).
  bool search_model_downloading();
  // One command to the capture service ("The capture service is not running." before it exists).
  Result<void> send_to_capture(const nlohmann::json& command);
  void count_dictation_insertion_failure();
  // A "dictation" event of the capture service, for the dictation session.
  void dictation_event(std::string_view state, std::string_view text);
  // The folder of the running program, where its components lie.
  static std::filesystem::path program_folder();
  // A file chosen for a meeting or a Discover chat, converted by this program's conversion mode.
  Result<document_conversion::ImportedDocument> import_document(const std::filesystem::path& path);
  // A recording's documents and agenda as a Discover run freezes them: the meeting workspace's context,
  // so runs, drafts and the meeting view read one record.
  Result<discover::MeetingSources> meeting_sources(store::StoreHandle& handle, std::int64_t recording) const;
  // The Discover commands' way to the runs: start, continuation, cancel and readiness of discover_runs.
  discover::RunControl discover_run_control();
  // The capture state's live rows, for translation (none before the state exists).
  std::vector<translation::TranscriptRow> live_translation_rows();
  // The meeting the calendar linked to the recording in progress (none before the calendar exists).
  std::optional<store::LinkedMeeting> calendar_current_meeting();
  // A recording was deleted: the meeting workflows cancel pending detection and read their state again.
  void workflows_after_deletion();
  // An automation was saved (or refused): the meeting workflows read their intent automations again.
  void workflow_automations_changed();
  // Marks a run and its running or waiting steps cancelled (the caller holds the connection).
  static Result<void> cancel_workflow_run_rows(store::Connection& db, std::int64_t run);
};

}  // namespace corvalune::lib
