/*
 * Builds the application view that the MCP listener works with and wires the service into the
 * component's steps. build_lifecycle takes the shared slots and objects from the registry and
 * stores a host factory, which calls app_host each time a host is wanted. create_service has to
 * fill the service slot before start_service asks for a host, because app_host reads that slot at
 * once. The view's callbacks hold references to the shared objects, which must therefore outlive
 * each host built from them.
 */
#include "mcp/component.h"

#include "agenda/component.h"
#include "calendar/followers.h"
#include "calendar/manager.h"
#include "mcp/app_view.h"
#include "base/environment.h"
#include "mcp/lifecycle.h"
#include "mcp/recording_access.h"
#include "sidecar/state.h"

namespace corvalune::mcp {
namespace {

// The application as the listener sees it, for each of its starts.
Host app_host(const base::Slot<store::StoreHandle>& store, const base::Slot<McpService>& service,
              const base::Environment& environment, const base::DataFolder& data_folder,
              const base::Slot<sidecar::CaptureState>& capture_state,
              const calendar::ManagerSource& calendar) {
  auto view = std::make_shared<AppView>();
  // The recording state is read through its slot at each call: the state appears once the capture
  // service is registered, after the listener may already run.
  view->recording_status = [&slot = capture_state]() -> std::optional<RecordingStatus> {
    const auto state = slot.get();
    // Before the capture state exists the answer is no status at all, which a caller can tell
    // apart from a state that exists and is still loading.
    if (!state) return std::nullopt;
    // One snapshot feeds all the fields below, so phase and finalizing come from the same record.
    const sidecar::CaptureStateRecord record = state->snapshot();
    RecordingStatus status;
    switch (record.phase) {
      case sidecar::Phase::loading:
        status.phase = RecordingStatus::Phase::loading;
        break;
      case sidecar::Phase::ready:
        status.phase = RecordingStatus::Phase::ready;
        break;
      case sidecar::Phase::listening:
        status.phase = RecordingStatus::Phase::listening;
        break;
      case sidecar::Phase::error:
        status.phase = RecordingStatus::Phase::error;
        break;
    }
    status.finalizing = record.finalizing;
    status.diarization_state = record.diarization_state;
    status.speaker_profiles_state = record.speaker_profiles_state;
    return status;
  };
  // The calendars' upcoming meetings, read at each call. Title and description lose the meeting's own links
  // (as a recording keeps them) and every other link word, as recording text does; the join link itself is
  // never handed out.
  view->calendar_meetings = [&calendar]() -> std::vector<McpMeeting> {
    // A missing manager and a missing snapshot both give an empty list, the same as a calendar
    // without upcoming meetings.
    const auto manager = calendar.manager();
    if (!manager) return {};
    const auto snapshot = manager->snapshot();
    if (!snapshot) return {};
    std::vector<McpMeeting> meetings;
    for (const calendar::CalendarMeeting& meeting : snapshot->upcoming) {
      const auto cleaned = calendar::linked_meeting(meeting);
      std::optional<std::string> description;
      // Stays unset when the cleaned meeting has no agenda, so an absent description differs from
      // an empty one.
      if (cleaned.agenda) description = strip_links(*cleaned.agenda);
      // Title and description come from the cleaned copy; key, times and participants come from
      // the calendar's own entry.
      McpMeeting shown{.key = meeting.key,
                       .title = strip_links(cleaned.title),
                       .start_ms = meeting.start_ms,
                       .end_ms = meeting.end_ms,
                       .description = std::move(description),
                       .participants = {},
                       .join_available = meeting.join_available};
      for (const auto& participant : meeting.participants) {
        shown.participants.push_back(
            {participant.response, participant.name, participant.email, participant.is_self});
      }
      meetings.push_back(std::move(shown));
    }
    return meetings;
  };
  view->agenda_items = [&data_folder](std::string_view key) {
    return agenda::prompt_items(data_folder, std::string(key));
  };
  // Store and service are read from their slots now and stay fixed in this Host, unlike the
  // capture state. The environment is copied, so the Host has its own.
  return Host{store.get(), service.get(), std::move(view),
              std::make_shared<const base::Environment>(environment)};
}

}  // namespace

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  // TRY leaves with the registry's error when the entries cannot be taken. The types are the ones
  // kModule lists in its takes, so a change here belongs there too.
  auto [shell, store, service, environment, data_folder, capture_state, calendar] = TRY(
      (shared.take<shell::ShellRef, base::Slot<store::StoreHandle>, base::Slot<McpService>, base::Environment,
                   base::DataFolder, base::Slot<sidecar::CaptureState>, calendar::ManagerSource>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{CommandServices{
      .shell = shell,
      .store = store,
      .service = service,
      .host =
          [&store = store, &service = service, &environment = environment, &data_folder = data_folder,
           &capture_state = capture_state, &calendar = calendar] {
            return app_host(store, service, environment, data_folder, capture_state, calendar);
          },
      .environment = environment}});
}

Result<void> create_service(Lifecycle& lifecycle) {
  // TRY returns before set is reached, so a failed create leaves the slot as it was.
  lifecycle.services.service.set(TRY(McpService::create()));
  return ok();
}

Result<void> start_service(Lifecycle& lifecycle, const base::StartContext&) {
  setup_service(lifecycle.services.host());
  return ok();
}

void stop_listener(Lifecycle& lifecycle) {
  // An empty slot, as after a failed create_service, leaves nothing to stop.
  if (auto service = lifecycle.services.service.get()) stop_service(*service);
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_mcp_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::mcp
