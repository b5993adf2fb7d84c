/*
 * Connects the calendar manager, the briefing manager and the reminder watch to the rest of the
 * application through callbacks. The callbacks hold `Services` by reference and look up the
 * manager, store or bridge they need when they run, so `Services` must outlive both managers, and
 * a component that is absent gives an error, an empty answer or no action. A calendar publication
 * goes to the main window, wakes the reminder watch and hands the current meetings to the
 * briefings. In the other direction, the calendar reaches capture through hooks that start
 * listening or split the running recording. The component functions at the end state what must be
 * there before each part starts and how it is stopped.
 */
#include "lib/calendar_start.h"

#include <charconv>

#include "app_window/windows.h"
#include "base/clock.h"
#include "base/text.h"
#include "calendar/manager.h"
#include "calendar/module_graph.h"
#include "calendar/recording_follower.h"
#include "calendar/remote.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "discover/run_body.h"
#include "discover/runs.h"
#include "integrations/commands.h"
#include "integrations/manager.h"
#include "language_model/bridge.h"
#include "lib/lib_components.h"
#include "lib/module_graph.h"
#include "lib/reminders.h"
#include "lib/services.h"
#include "meeting_continuity/manager.h"
#include "meeting_continuity/module_graph.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "sidecar/listening.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "store/meeting_link.h"
#include "store/store_handle.h"
#include "workflow_analysis/speech_acts.h"

namespace corvalune::lib {
namespace {

// The web calendars' settings: addresses, OAuth clients (environment first, then the build's settings),
// the keychain and the browser the integrations use as well.
std::shared_ptr<calendar::Remote> calendar_remote(Services& services, integrations::Services& connections) {
  auto remote = std::make_shared<calendar::Remote>();
  const base::Environment& environment = services.environment;
  const integrations::BuiltinClients& builtin = integrations::builtin_clients();
  remote->endpoints = connections.endpoints;
  auto google_id =
      integrations::env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_ID"), builtin.google_client_id);
  auto google_secret = integrations::env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_SECRET"),
                                                    builtin.google_client_secret);
  // Set only when both halves were found: an id without a secret leaves `google` as it was
  // constructed. Microsoft sign-in below has an id alone, so it needs no such check.
  if (google_id && google_secret) remote->google = integrations::OAuthClient{*google_id, *google_secret};
  remote->microsoft_client_id = integrations::env_or_builtin(
      environment.find("CORVALUNE_MICROSOFT_CLIENT_ID"), builtin.microsoft_client_id);
  remote->keychain = platform::system_keychain(environment);
  remote->browser = connections.browser;
  // The address of the member is stored, not its value, so the remote sees later changes to it.
  // Like the reference captured by the callback below, this requires `connections` to outlive the
  // remote.
  remote->closing = &connections.closing;
  remote->sign_in_limits = connections.sign_in_limits;
  // Disconnecting the first Google calendar forgets only the integrations' Google Calendar connection of
  // that same account; Gmail, Docs and Chat stay connected.
  remote->forget_google_calendar_action =
      [&connections](const std::optional<std::string>& account) -> integrations::Fallible<void> {
    auto manager = connections.manager.get();
    if (!manager) return integrations::errors::failed(integrations::errors::kStorageUnavailable);
    // Loading, comparing the account and replacing the connections happen inside one `locked`
    // callback, so the decision and the write belong to the same turn at the store.
    return manager->locked([&](integrations::IntegrationStore& store,
                            const integrations::StoreContext& context) -> integrations::Fallible<void> {
          // A failed load returns from here, before anything is compared or erased.
          TRY(store.load(context));
          const auto found =
              store.configuration.connections.find(integrations::IntegrationProvider::google_calendar);
          // No calendar connection to forget counts as success, so repeating the disconnect is
          // harmless.
          if (found == store.configuration.connections.end()) return ok();
          const std::optional<std::string> granted =
              store.configuration.google ? std::optional(store.configuration.google->account) : std::nullopt;
          // With either account unknown nothing is erased, because a match cannot be shown. The
          // comparison ignores ASCII case: "Ana" and "ANA" are the same account, "Ana" and "Anna"
          // are not, and the second pair leaves the connection in place.
          if (!account || !granted || base::ascii_lower(*granted) != base::ascii_lower(*account)) return ok();
          // The change is made on a copy, and the store's own configuration is left for
          // `replace_connections` to update. The copy keeps the Google account entry and loses one
          // connection only.
          integrations::Configuration next = store.configuration;
          next.connections.erase(integrations::IntegrationProvider::google_calendar);
          return store.replace_connections(context, std::move(next));
        });
  };
  return remote;
}

// Test runs shorten the silence before "Stop recording?" (whole seconds, at least one).
std::chrono::seconds silence_before_stop_reminder(const base::Environment& environment) {
  const auto value = integrations::env_trimmed(environment.find("CORVALUNE_STOP_REMINDER_SILENCE_SECONDS"));
  if (!value) return kSilenceBeforeStopReminder;
  std::int64_t seconds = 0;
  // `from_chars` skips no leading space and accepts no plus sign, so it relies on the value having
  // been trimmed.
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole value must be a number in range: "90" gives 90 seconds, while "90s" stops before its
  // end, "0" is below one and a number too large for 64 bits sets `error`. Those three fall back
  // to the default instead of failing the start.
  if (error != std::errc() || end != value->data() + value->size() || seconds < 1)
    return kSilenceBeforeStopReminder;
  return std::chrono::seconds(seconds);
}

}  // namespace

Result<bool> start_listening_for_calendar(Services& services) {
  auto state = services.capture_state.get();
  auto sidecar = services.sidecar.get();
  // Both are dereferenced in the call below, so either one missing is answered here with an error,
  // which callers can tell from the `false` of a successful call.
  if (!state || !sidecar) return fail("The capture service is not running.");
  // The calendar shows the refusal's words; it acts on no kind of it.
  return base::as_text(sidecar::start_listening(services.capture, *state, *sidecar));
}

// Every check that can refuse comes before the split, so an early return leaves the recording
// whole.
Result<void> split_recording_for_meeting(Services& services, const store::LinkedMeeting& meeting) {
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto capture = services.capture_state.get();
  if (!capture) return fail("Recording is no longer listening.");
  // Lock order: the store's locks, then the recording state, then its live timing.
  auto gate = TRY(store->write_gate());
  // Taken only once the gate is held: a point computed earlier could belong to a recording that
  // has since been stopped.
  const store::SplitPoint at = TRY(sidecar::split_point(*capture));
  // A refused split returns here, so the reset below does not run and the running recording keeps
  // the reminder state it had.
  TRY(store->split_recording(gate, at, meeting));
  // The new recording starts its stop reminders afresh.
  capture->with_record(
      [](sidecar::CaptureStateRecord& record) { sidecar::reset_live_recording_state(record.stop_reminder); });
  return ok();
}

void start_calendars(Services& services, integrations::Services& connections,
                     const std::filesystem::path& data_dir) {
  calendar::Hooks hooks;
  // Until the shell is set, an update is dropped without an error, and only the main window is
  // addressed.
  hooks.publish = [&services](std::string_view event, const std::string& payload) {
    if (!services.shell.has()) return;
    base::ignore_failure(
        services.shell().emit(event, payload, std::string_view("main")),
        "a window that is gone misses one calendar update; the next one carries the whole state");
  };
  hooks.attach_to_recording = [&services](const store::LinkedMeeting& meeting,
                                          const std::string& replaced_title) -> Result<bool> {
    auto store = services.store.get();
    if (!store || !store->is_open())
      return fail("Transcript storage is unavailable: " +
                  (store ? store->failure().value_or("") : std::string()));
    return store::attach_meeting_to_recording(*store, meeting, replaced_title);
  };
  // The reminder watch is woken before the early return, so reminders follow a publication even
  // when there is no briefing manager.
  hooks.published = [&services] {
    wake_reminder_watch(services);
    auto briefings = services.briefings.get();
    auto manager = services.calendar.get();
    if (!briefings || !manager) return;
    briefings->after_publication(meeting_continuity::briefing_meetings(*manager),
                                 services.chinese_interface() ? "zh-CN" : "en", base::clock().unix_millis());
  };
  hooks.remote = calendar_remote(services, connections);
  hooks.close_meeting_reminder = [&services] { app_window::close_meeting_reminder(services.windows); };
  hooks.open_link = [&services](const std::string& url) { return services.opener.open_url(url); };
  hooks.start_listening = [&services] { return start_listening_for_calendar(services); };
  // Phase and `finalizing` are read in one `with_record` call, so they describe the same moment. A
  // recording still in the listening phase but already finalizing counts as not recording, as does
  // a missing capture state.
  hooks.is_recording = [&services] {
    auto state = services.capture_state.get();
    return state && state->with_record([](sidecar::CaptureStateRecord& record) {
      return record.phase == sidecar::Phase::listening && !record.finalizing;
    });
  };
  hooks.split_recording = [&services](const store::LinkedMeeting& meeting) {
    return split_recording_for_meeting(services, meeting);
  };
  // The hooks are moved into the manager, so every one of them has to be filled in above this
  // line.
  auto manager = std::make_shared<calendar::CalendarManager>(data_dir, std::move(hooks));
  // Set before `start`, because `published` finds the manager through this slot. A refresh that
  // published earlier would find it empty and skip the briefings.
  services.calendar.set(manager);
  manager->start();
}

void stop_calendars(Services& services) {
  // The slot is not cleared, so callbacks that run later still find the stopped manager.
  if (auto manager = services.calendar.get()) manager->stop();
}

void start_meeting_reminders(Services& services) {
  start_reminder_watch(services, silence_before_stop_reminder(services.environment));
}

void start_briefings(Services& services) {
  meeting_continuity::BriefingHandles handles;
  handles.store = [&services] { return services.store.get(); };
  // Without a calendar manager the list is empty rather than an error, which lets the briefings be
  // created before the calendar.
  handles.meetings = [&services] {
    auto manager = services.calendar.get();
    return manager ? meeting_continuity::briefing_meetings(*manager)
                   : std::vector<meeting_continuity::BriefingMeeting>{};
  };
  // A missing bridge is reported as needing setup, with empty provider and model. Otherwise one of
  // the four conditions is enough: `repair_required` alone makes `needs_setup` true.
  handles.model_state = [&services] {
    auto bridge = services.language_model.get();
    if (!bridge) return meeting_continuity::ModelState{.provider = {}, .model = {}, .needs_setup = true};
    const auto status = bridge->status();
    return meeting_continuity::ModelState{.provider = status.provider,
                                          .model = status.model,
                                          .needs_setup = status.download_required ||
                                                         status.local_only_required ||
                                                         status.repair_required || status.runtime_required};
  };
  // Returns null when there is no bridge, so the caller has to check the client before using it.
  handles.model_client = [&services](std::shared_ptr<meeting_continuity::BriefingRequestTracker> tracker)
      -> std::shared_ptr<discover::StageClient> {
    auto bridge = services.language_model.get();
    if (!bridge) return nullptr;
    return meeting_continuity::make_briefing_model_client(std::move(bridge), std::move(tracker));
  };
  handles.emit = [&services](std::string_view event, const std::string& payload) {
    if (!services.shell.has()) return;
    base::ignore_failure(services.shell().emit(event, payload, std::string_view("main")),
                         "a briefing the window missed is asked for again by the page");
  };
  // No expected items and an empty text look the same to the briefing: both arrive as an empty
  // string.
  handles.agenda = [&services](std::string_view key) {
    return services.expected_agenda_items(std::string(key)).value_or(std::string());
  };
  handles.speech_acts = workflow_analysis::speech_act_pass();
  // What was discussed in the earlier meetings is a Discover run over them, on the briefing job's thread
  // and through its review budget. The run records its own end (answered, exhausted, failed or
  // cancelled) and stays the briefing's discussion whichever it is; only a failure to run it at all
  // ends the preparation.
  handles.discussion =
      [&services](
          const meeting_continuity::DiscussionRequest& request) -> Result<std::optional<std::int64_t>> {
    auto store = TRY(store::require_open(services.store));
    const discover::RunScope scope{.kind = discover::RunScope::Kind::sessions,
                                   .recording_ids = request.session_ids};
    // The run is inserted first because `run_body` and the failure record below both need its id.
    // If the insertion fails, there is no run to mark and the error goes straight to the caller.
    const std::int64_t run =
        TRY(discover::insert_research_run(*store, request.question, scope, std::nullopt, "meeting_briefing"));
    discover::RunShares shares;
    // Replaced only when the request brings a flag; otherwise the one `RunShares` was constructed
    // with stays.
    if (request.cancelled) shares.cancel_flag = request.cancelled;
    // The call is made directly on this thread, so the local `store` lives until the run has
    // ended. `shares` is moved from and must not be used afterwards.
    auto ended = discover::run_body(services.discover_runs,
                                    discover::RunBodyInputs{.store = *store,
                                                            .run_id = run,
                                                            .question = request.question,
                                                            .scope = scope,
                                                            .mode = discover::RunMode::new_question(),
                                                            .shares = std::move(shares),
                                                            .model_client = request.model});
    // An error the run could not record itself is written as its failure, as the run worker does.
    if (!ended) {
      // The empty callback means no view of this failure is sent on from here. If even this write
      // fails, `TRY` returns that error instead of the run's id.
      TRY(discover::record_state_and_emit(*store, run, discover::to_text(discover::RunState::failed),
                                          ended.error(), [](const discover::RunView&) {}));
    }
    return std::optional<std::int64_t>(run);
  };
  services.briefings.set(std::make_shared<meeting_continuity::BriefingManager>(std::move(handles)));
}

void stop_briefings(Services& services) {
  if (auto briefings = services.briefings.get()) briefings->stop();
}

Component meeting_continuity_component() {
  // The calendar is not listed although the briefings read it: the calendar component needs this
  // one, and naming it here would close a circle.
  return {.name = meeting_continuity::graph::kGraph.name("meeting_continuity"),
          .needs = meeting_continuity::graph::kGraph.needs({"store", "language_model"}),
          .steps = {{"start meeting briefings", always<start_briefings>}},
          .quiesce = stop_briefings};
}

namespace {

// The calendar follows the capture service's recordings from its creation; a recording it took may bring a
// reminder nearer.
void calendar_follows_recordings(Services& services) {
  // Passes the slot itself, not a manager, because the manager is put into it only by the "start
  // calendars" step.
  calendar::follow_recordings(services.capture.observers, services.calendar,
                              [&services] { wake_reminder_watch(services); });
}

}  // namespace

// Its publications start the briefings' prefetch.
Component calendar_component() {
  // `meeting_continuity` is listed so that the briefing manager exists when the first publication
  // arrives, and `integrations` because the step looks up its services.
  return {.name = calendar::graph::kGraph.name("calendar"),
          .needs = calendar::graph::kGraph.needs({"store", "settings", "meeting_continuity", "integrations"}),
          .create = always_created<calendar_follows_recordings>,
          .steps = {{"start calendars",
                     [](Services& s, StartContext& c) -> Result<Next> {
                       // The web calendars sign in as the integrations do.
                       auto& connections = *TRY(shared_services(s).find<integrations::Services>());
                       // Reached only when the integrations' services were found; otherwise the
                       // step fails with no manager created.
                       start_calendars(s, connections, c.data_dir);
                       return Next::go_on;
                     }}},
          .quiesce = stop_calendars};
}

// The meeting-start and "Stop recording?" reminders: the watcher reads the calendar and the recording.
Component meeting_reminders_component() {
  // The calendar's hooks call `wake_reminder_watch` while this component itself needs the
  // calendar, so a wake may come before the watch has been started.
  return {.name = graph::kGraph.name("meeting_reminders"),
          .needs = graph::kGraph.needs({"calendar", "capture_state"}),
          .steps = {{"start meeting reminders", always<start_meeting_reminders>}},
          .quiesce = stop_reminder_watch};
}

}  // namespace corvalune::lib
