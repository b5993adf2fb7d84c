#pragma once
// The application's services: every long-lived object, built once by assembly and passed by reference
// to what needs it. Objects that start-up creates later (the store once it is open, the recording
// settings, the capture service state) sit in slots that are empty until then. Each module sees only
// its own view (a struct it declares), built in lib/services.cpp from the members below and reached here
// by reference: this header names those types without their definitions, so a file that includes it
// compiles the registry only, and includes the headers of what it uses.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.h"
#include "base/slot.h"

namespace corvalune::agenda {
struct Folder;
struct Services;
}  // namespace corvalune::agenda
namespace corvalune::app_window {
struct Windows;
}
namespace corvalune::base {
class Environment;
class NamedThread;
class ServiceRegistry;
}  // namespace corvalune::base
namespace corvalune::calendar {
class CalendarManager;
struct Services;
}  // namespace corvalune::calendar
namespace corvalune::dictation {
class Dictation;
struct Services;
}  // namespace corvalune::dictation
namespace corvalune::discover {
struct CommandServices;
class DiscoverManager;
struct MeetingSources;
class StageClient;
struct RunControl;
struct RunServices;
}  // namespace corvalune::discover
namespace corvalune::discover::meeting_tools {
struct ChatServices;
}
namespace corvalune::document_conversion {
struct ImportedDocument;
}
namespace corvalune::follow_up_reminder {
struct CommandServices;
class FollowUpReminder;
}  // namespace corvalune::follow_up_reminder
namespace corvalune::history_transfer {
class WorkflowSettings;
}
namespace corvalune::integrations {
struct Services;
}
namespace corvalune::language_model {
class LanguageModelBridge;
struct Services;
}  // namespace corvalune::language_model
namespace corvalune::mcp {
class McpService;
}
namespace corvalune::meeting_continuity {
class BriefingManager;
struct Services;
}  // namespace corvalune::meeting_continuity
namespace corvalune::meeting_workspace {
struct Services;
}
namespace corvalune::memory_enrichment {
struct Services;
}
namespace corvalune::model_download_source {
class ModelDownloadSourceState;
}
namespace corvalune::phone_link {
struct Services;
}
namespace corvalune::platform {
class Opener;
}
namespace corvalune::recording_privacy {
class RecordingPrivacyState;
}
namespace corvalune::recordings {
struct Services;
}
namespace corvalune::role_workflows {
class AutomationScheduler;
struct CommandServices;
class WorkflowRuns;
}  // namespace corvalune::role_workflows
namespace corvalune::search::embedding {
class Embedder;
}
namespace corvalune::search::model {
class SearchModelManager;
struct Services;
}  // namespace corvalune::search::model
namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::sidecar {
class CaptureState;
struct Services;
class Sidecar;
}  // namespace corvalune::sidecar
namespace corvalune::storage_startup {
class Gate;
struct StopTargets;
}  // namespace corvalune::storage_startup
namespace corvalune::store {
class Connection;
struct LinkedMeeting;
class StoreHandle;
}  // namespace corvalune::store
namespace corvalune::summary {
struct CommandServices;
struct PromptSource;
class Summaries;
class SummaryManager;
}  // namespace corvalune::summary
namespace corvalune::support {
struct Services;
}
namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::transcription_language_guide {
class TranscriptionLanguageGuideState;
}
namespace corvalune::transcription_vocabulary {
class VocabularyState;
}
namespace corvalune::translation {
struct Services;
class Translation;
}  // namespace corvalune::translation
namespace corvalune::tray {
class TrayState;
}
namespace corvalune::ui_language {
class UiLanguageState;
struct Surfaces;
}  // namespace corvalune::ui_language
namespace corvalune::updates {
class UpdateManager;
}
namespace corvalune::workflows {
struct CommandServices;
class MeetingWorkflows;
}  // namespace corvalune::workflows

namespace corvalune::lib {

class Dispatcher;
class ModuleViews;

// When set (by tests), records the name of each start-up step as it runs, and at exit each component as
// it stops taking new work (`quiesced`), as it is stopped (`stopped`) and as it is joined once the
// event loop has ended (`joined`).
struct StartupTrace {
  base::Guarded<std::vector<std::string>> steps;
  base::Guarded<std::vector<std::string>> quiesced;
  base::Guarded<std::vector<std::string>> stopped;
  base::Guarded<std::vector<std::string>> joined;
};

struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

 private:
  // What assembly builds first (the environment, the opener, the shell's reference, the start-up gate,
  // the embedder) and what each module sees (its view, the managers that live as long as the
  // application); both defined in lib/services.cpp. The first outlives the slots, the second goes before
  // them.
  struct Core;
  struct Modules;
  std::unique_ptr<Core> core_;

 public:
  // --- Built by assembly ---
  // The process environment the program entry read; set before anything else runs.
  base::Environment& environment;
  // Starts the user's programs (addresses in the browser, settings, local servers); its children inherit
  // `environment`.
  platform::Opener& opener;
  shell::ShellRef& shell;
  storage_startup::Gate& gate;  // set when start-up stops on a storage failure; refuses every command
  std::shared_ptr<Dispatcher> dispatcher;
  // Transcript search's embeddings through the capture service: the search index workers embed with it,
  // the capture service bridge connects it to the running process and answers its requests.
  search::embedding::Embedder& embedder;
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
  // The reminder watcher (meeting-start and "Stop recording?" reminders); started after the calendars,
  // joined before them at exit.
  std::unique_ptr<base::NamedThread> reminder_watch;
  // Counts the changes that may bring a reminder nearer (a calendar publication, a recording that
  // started); the watcher sleeps on it between its passes (wake_reminder_watch).
  base::Guarded<std::uint64_t> reminder_watch_wakes;
  // The storage failure dialog's thread; joined once the shell's loop has ended (join_after_loop).
  std::unique_ptr<base::NamedThread> failure_dialog;

  // --- Created by start-up ---
  base::Slot<store::StoreHandle> store;
  base::Slot<ui_language::UiLanguageState> ui_language;
  base::Slot<tray::TrayState> tray;
  base::Slot<recording_privacy::RecordingPrivacyState> recording_privacy;
  base::Slot<transcription_vocabulary::VocabularyState> vocabulary;
  base::Slot<transcription_language_guide::TranscriptionLanguageGuideState> language_guide;
  base::Slot<model_download_source::ModelDownloadSourceState> download_source;
  base::Slot<sidecar::Sidecar> sidecar;
  base::Slot<sidecar::CaptureState> capture_state;
  // The meeting workflows' settings as history files carry them; set by start-up once the store is open.
  base::Slot<history_transfer::WorkflowSettings> workflow_settings;
  // The meeting workflows' settings and bookkeeping, and the queue of role-workflow runs with its one
  // run thread (stopped at exit); both built by assembly.
  base::Slot<workflows::MeetingWorkflows> meeting_workflows;
  // The queue behind the follow-up reminder panel; built by assembly with the workflow managers.
  base::Slot<follow_up_reminder::FollowUpReminder> follow_up_reminder;
  base::Slot<role_workflows::WorkflowRuns> workflow_runs;
  // Turns the meeting and schedule automations into queued runs; started once the store is open and the
  // runs are, stopped at exit before the run thread.
  base::Slot<role_workflows::AutomationScheduler> automation_scheduler;
  // The calendars: slots, merged meetings and the recording's meeting; its threads stop at exit.
  base::Slot<calendar::CalendarManager> calendar;
  // Briefings before calendar meetings: the one preparation job and the prefetch after each calendar
  // publication; created before the calendars, its threads joined after them at exit.
  base::Slot<meeting_continuity::BriefingManager> briefings;
  // Dictation: its session, key watch and short threads (stopped at exit); commands go to the capture
  // service, and its dictation events come back through `capture.dictation_event`.
  base::Slot<dictation::Dictation> dictation_state;

 private:
  std::unique_ptr<Modules> modules_;
  // What the modules that describe themselves (lib/component.h) build their views from, and the views:
  // after everything the views reach, so they go first.
  std::unique_ptr<base::ServiceRegistry> shared_;
  std::unique_ptr<ModuleViews> views_;
  friend base::ServiceRegistry& shared_services(Services& services);
  friend ModuleViews& module_views(Services& services);

 public:
  // --- What each module sees ---
  app_window::Windows& windows;
  storage_startup::StopTargets& startup_stop;
  search::model::Services& search;
  translation::Services& live_translation;
  sidecar::Services& capture;
  language_model::Services& llm;
  // Summaries and titles of finished recordings; their threads stop at exit.
  summary::Summaries& summaries;
  recordings::Services& recordings;
  role_workflows::CommandServices& workflow_commands;
  workflows::CommandServices& followup_commands;
  follow_up_reminder::CommandServices& reminder_commands;
  support::Services& support;
  // Live assistance while a recording runs; its worker stops at exit. The current meeting is the
  // calendar's, and agenda mode follows the expected items of that meeting's agenda file.
  summary::SummaryManager& live_assistance;
  summary::CommandServices& summary_commands;
  // A calendar meeting's agenda file and the meeting workspace of a saved recording.
  agenda::Services& agenda_commands;
  meeting_workspace::Services& workspace_commands;
  dictation::Services& dictation;
  // The phone link: its managed link is created by start-up once the store is open.
  phone_link::Services& phone;
  calendar::Services& calendar_commands;
  meeting_continuity::Services& briefing_commands;
  // Connections to outside services; the manager is created by assembly and loads on first use.
  integrations::Services& integrations;
  // Discover: the one research run and its workers, and its commands, whose run control reaches them.
  discover::RunServices& discover_runs;
  discover::DiscoverManager& discover_manager;
  discover::CommandServices& discover_commands;
  // Meeting chat on a saved recording: a request holds the Discover slot like a run.
  discover::meeting_tools::ChatServices& meeting_chat;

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
                                                               discover::StageClient& model);

  // The interface language is Chinese.
  bool chinese_interface() const;
  // Transcript search has indexed every recording.
  bool search_ready();
  void count_dictation_insertion_failure();
  // A "dictation" event of the capture service, for the dictation session.
  void dictation_event(std::string_view state, std::string_view text);
  // A file chosen for a meeting or a Discover chat, converted by this program's conversion mode.
  Result<document_conversion::ImportedDocument> import_document(const std::filesystem::path& path);
  // A recording's documents and agenda as a Discover run freezes them: the meeting workspace's context,
  // so runs, drafts and the meeting view read one record.
  Result<discover::MeetingSources> meeting_sources(store::StoreHandle& handle, std::int64_t recording) const;
  // The Discover commands' way to the runs: start, continuation, cancel and readiness of discover_runs.
  discover::RunControl discover_run_control();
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
