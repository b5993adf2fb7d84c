#include "lib/calendar_start.h"

#include "calendar/manager.h"
#include "lib/services.h"
#include "store/meeting_link.h"
#include "store/store_handle.h"

namespace corvalune::lib {

void start_calendars(Services& services, const std::filesystem::path& data_dir) {
  calendar::Hooks hooks;
  hooks.publish = [&services](std::string_view event, const std::string& payload) {
    if (!services.shell.has()) return;
    base::ignore_failure(
        services.shell().emit(event, payload, std::string_view("main")),
        "a window that is gone misses one calendar update; the next one carries the whole state");
  };
  hooks.attach_to_recording = [&services](const calendar::LinkedMeeting& meeting,
                                          const std::string& replaced_title) -> Result<bool> {
    auto store = services.store.get();
    if (!store || !store->is_open())
      return fail("Transcript storage is unavailable: " +
                  (store ? store->failure().value_or("") : std::string()));
    const store::CalendarMeeting record = meeting.to_store();
    return store::attach_meeting_to_recording(*store, store::MeetingLink::from_meeting(record), record,
                                              replaced_title);
  };
  auto manager = std::make_shared<calendar::CalendarManager>(data_dir, std::move(hooks));
  services.calendar.set(manager);
  manager->start();
}

void stop_calendars(Services& services) {
  if (auto manager = services.calendar.get()) manager->stop();
}

}  // namespace corvalune::lib
