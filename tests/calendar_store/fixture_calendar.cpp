/*
 * Creates, fills and removes local calendars for tests through libecal. A caller gets a calendar's
 * UID from create() and passes it to the methods that change the calendar, which find the open
 * client kept under that UID. Calendars from create_from_file() have no such client and are listed
 * apart, for removal only. Library failures become text in error_, but the return value is what
 * tells success from failure. The destructor takes the calendars out of the store before it lets
 * go of the registry. The free functions at the end write Unix times as iCalendar text.
 */
#include "calendar_store/fixture_calendar.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <libecal/libecal.h>

#include "platform/calendar_sources.h"
#include "support/wait.h"

namespace corvalune::testing {

// Owns one reference to the registry and one to each client; the destructor drops them. After a
// failed constructor the registry is null and both containers are empty.
struct FixtureCalendars::Impl {
  ESourceRegistry* registry = nullptr;
  std::map<std::string, ECalClient*> clients;
  std::vector<std::string> unconnected;  // calendars made from a file
};

namespace {

// Takes ownership of the error and frees it, so the caller's pointer dangles afterwards and must
// be cleared before it is used for another call. A null error is accepted and gives "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// The library keeps one registry a process: the fixture writes through the one the application keeps,
// whose updates run on the application's own thread for them (as they would in the application's
// process), so it follows the sources service when that service starts again.
FixtureCalendars::FixtureCalendars() : impl_(std::make_unique<Impl>()) {
  auto kept = platform::calendar_store::kept_registry();
  if (!kept) {
    error_ = kept.error().message();
    return;
  }
  // The reference passes from the smart pointer to Impl, and the destructor gives it back.
  impl_->registry = kept->registry.release();
}

FixtureCalendars::~FixtureCalendars() {
  // Each test leaves the store as it found it: its calendars go.
  for (auto& [uid, client] : impl_->clients) {
    // The source is looked up again by UID because remove() may already have taken it out while
    // its client stayed in the map. The lookup then gives null and only the client is released.
    if (ESource* source = e_source_registry_ref_source(impl_->registry, uid.c_str())) {
      (void)e_source_remove_sync(source, nullptr, nullptr);
      g_object_unref(source);
    }
    g_object_unref(client);
  }
  for (const std::string& uid : impl_->unconnected) {
    if (ESource* source = e_source_registry_ref_source(impl_->registry, uid.c_str())) {
      (void)e_source_remove_sync(source, nullptr, nullptr);
      g_object_unref(source);
    }
  }
  // Goes last, since the lookups above need the registry. It is null when the constructor failed,
  // and the loops then had nothing to visit.
  if (impl_->registry) g_object_unref(impl_->registry);
}

bool FixtureCalendars::disable_builtin() {
  ESource* builtin = e_source_registry_ref_builtin_calendar(impl_->registry);
  if (!builtin) return false;
  // This changes only the local object; the write below is what carries it to the sources service.
  // A store without a built-in calendar returns false above and leaves error_ untouched.
  e_source_set_enabled(builtin, FALSE);
  GError* error = nullptr;
  const bool written = e_source_write_sync(builtin, nullptr, &error);
  if (!written) error_ = take_error(error);
  g_object_unref(builtin);
  return written;
}

namespace {

// A new, uncommitted local calendar source named `name`; none (with the reason in `error_text`) on
// failure.
ESource* new_local_source(const std::string& name, std::string& error_text) {
  GError* error = nullptr;
  ESource* source = e_source_new(nullptr, nullptr, &error);
  if (!source) {
    error_text = take_error(error);
    return nullptr;
  }
  e_source_set_parent(source, "local-stub");
  e_source_set_display_name(source, name.c_str());
  // Asking for the calendar extension adds it when it is missing, which is what makes this source
  // a calendar. The backend name then selects the backend that opens it. The caller owns the
  // returned source, and the service knows nothing of it until it is committed.
  auto* backend = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  e_source_backend_set_backend_name(backend, "local");
  return source;
}

}  // namespace

std::string FixtureCalendars::create(const std::string& name) {
  GError* error = nullptr;
  ESource* source = new_local_source(name, error_);
  if (!source) return {};
  if (!e_source_registry_commit_source_sync(impl_->registry, source, nullptr, &error)) {
    error_ = take_error(error);
    g_object_unref(source);
    return {};
  }
  // Copied into a string because the library's text belongs to the source, which is released
  // before the UID is returned.
  const std::string uid = e_source_get_uid(source);
  // The calendar factory hears of a new calendar from the registry a moment after it was committed, and
  // until then answers that there is no such source: connecting is tried again until it has heard.
  EClient* client = nullptr;
  eventually(
      [&] {
        client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                                           nullptr, &error);
        if (client) return true;
        error_ = take_error(error);
        // take_error() has freed the error, and GLib wants a null pointer at the start of each
        // call, so the next attempt needs this reset. error_ keeps the reason of the latest failed
        // attempt, even when a later one succeeds.
        error = nullptr;
        return false;
      },
      std::chrono::seconds(20));
  g_object_unref(source);
  if (!client) return {};
  // The map takes over the client's reference. This entry is what lets add_event(), add_events(),
  // change_occurrence() and zoned_start() accept the UID.
  impl_->clients[uid] = E_CAL_CLIENT(client);
  return uid;
}

std::string FixtureCalendars::create_from_file(const std::string& name,
                                               const std::vector<std::string>& vevent_bodies) {
  GError* error = nullptr;
  ESource* source = new_local_source(name, error_);
  if (!source) return {};
  // A new source has its UID before it is committed, so the folder can be named after it while the
  // service is still unaware of the calendar.
  const std::string uid = e_source_get_uid(source);
  // The local calendar keeps its events in the data folder's evolution/calendar/<uid>/calendar.ics.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // PrivateBus sets XDG_DATA_HOME before it starts the daemon, so this process and the activated
  // services agree on the folder. Without the variable the path is relative to the working
  // directory.
  const std::filesystem::path folder = std::filesystem::path(data_home ? data_home : "") / "evolution/calendar" / uid;
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvalune tests//EN\r\n";
  for (const std::string& body : vevent_bodies) text += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
  text += "END:VCALENDAR\r\n";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // check and the commit below. Binary mode keeps the CRLF line ends as written.
  std::ofstream(folder / "calendar.ics", std::ios::binary) << text;
  if (made || !std::filesystem::exists(folder / "calendar.ics")) {
    error_ = "the fixture calendar file could not be written";
    g_object_unref(source);
    return {};
  }
  // Committed only after the file is in place: the commit announces the calendar, and a service
  // that opened it earlier would not find the events.
  const bool committed = e_source_registry_commit_source_sync(impl_->registry, source, nullptr, &error);
  g_object_unref(source);
  if (!committed) {
    error_ = take_error(error);
    return {};
  }
  // Kept for the destructor only. With no entry in the clients map, passing this UID to a method
  // that uses a client makes at() throw std::out_of_range.
  impl_->unconnected.push_back(uid);
  return uid;
}

bool FixtureCalendars::add_event(const std::string& calendar_uid, const std::string& vevent_body) {
  // END:VEVENT is joined straight to the body, so the body's last line must bring its own CRLF, as
  // in "SUMMARY:x\r\n". Otherwise the two run together into one line.
  const std::string text = "BEGIN:VEVENT\r\n" + vevent_body + "END:VEVENT\r\n";
  ICalComponent* component = i_cal_component_new_from_string(text.c_str());
  if (!component) {
    error_ = "the fixture event does not parse";
    return false;
  }
  GError* error = nullptr;
  gchar* uid = nullptr;
  const bool created = e_cal_client_create_object_sync(impl_->clients.at(calendar_uid), component,
                                                       E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error);
  // The new event's UID is not needed, but the library allocates it for the caller. After a
  // failure it is still null, which g_free() accepts.
  g_free(uid);
  g_object_unref(component);
  if (!created) error_ = take_error(error);
  return created;
}

bool FixtureCalendars::add_events(const std::string& calendar_uid,
                                  const std::vector<std::string>& vevent_bodies) {
  GSList* components = nullptr;
  for (const std::string& body : vevent_bodies) {
    const std::string text = "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    ICalComponent* component = i_cal_component_new_from_string(text.c_str());
    if (!component) {
      // One body that does not parse ends the whole call before any request is sent, so none of
      // the events is added. The components parsed so far are released with the list.
      g_slist_free_full(components, g_object_unref);
      error_ = "a fixture event does not parse";
      return false;
    }
    // Prepending avoids walking the list for each event, but it reverses the order: bodies A, B, C
    // are sent as C, B, A.
    components = g_slist_prepend(components, component);
  }
  GError* error = nullptr;
  GSList* uids = nullptr;
  const bool created = e_cal_client_create_objects_sync(impl_->clients.at(calendar_uid), components,
                                                        E_CAL_OPERATION_FLAG_NONE, &uids, nullptr, &error);
  g_slist_free_full(uids, g_free);
  g_slist_free_full(components, g_object_unref);
  if (!created) error_ = take_error(error);
  return created;
}

bool FixtureCalendars::change_occurrence(const std::string& calendar_uid, const std::string& vevent_body) {
  const std::string text = "BEGIN:VEVENT\r\n" + vevent_body + "END:VEVENT\r\n";
  ICalComponent* component = i_cal_component_new_from_string(text.c_str());
  if (!component) {
    error_ = "the fixture occurrence does not parse";
    return false;
  }
  GError* error = nullptr;
  // With E_CAL_OBJ_MOD_THIS the change applies to the single occurrence that the body's
  // RECURRENCE-ID names, and the rest of the series stays as it was. The event must already be in
  // the calendar.
  const bool changed =
      e_cal_client_modify_object_sync(impl_->clients.at(calendar_uid), component, E_CAL_OBJ_MOD_THIS,
                                      E_CAL_OPERATION_FLAG_NONE, nullptr, &error);
  g_object_unref(component);
  if (!changed) error_ = take_error(error);
  return changed;
}

bool FixtureCalendars::remove(const std::string& calendar_uid) {
  // Works by UID through the registry, so calendars made from a file can be removed too. An
  // unknown UID returns false without setting error_.
  ESource* source = e_source_registry_ref_source(impl_->registry, calendar_uid.c_str());
  if (!source) return false;
  GError* error = nullptr;
  const bool removed = e_source_remove_sync(source, nullptr, &error);
  if (!removed) error_ = take_error(error);
  g_object_unref(source);
  return removed;
}

std::string FixtureCalendars::zoned_start(const std::string& calendar_uid, const std::string& zone_name,
                                          std::int64_t unix_seconds) {
  ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(zone_name.c_str());
  if (!zone) return {};
  GError* error = nullptr;
  // The calendar must hold the zone before an event refers to it by TZID. An unknown zone name has
  // already returned empty above, with error_ unchanged.
  if (!e_cal_client_add_timezone_sync(impl_->clients.at(calendar_uid), zone, nullptr, &error)) {
    error_ = take_error(error);
    return {};
  }
  ICalTime* local = i_cal_time_new_from_timet_with_zone(static_cast<time_t>(unix_seconds), FALSE, zone);
  gchar* text = i_cal_time_as_ical_string(local);
  // The wall time in the zone; the library marks it as UTC in its text, which a TZID forbids.
  std::string wall = text;
  if (!wall.empty() && wall.back() == 'Z') wall.pop_back();
  // The TZID is the library's own id for the zone, which may differ from zone_name. For 1700000000
  // (22:13:20 UTC on 14 November 2023) in Europe/Berlin, one hour ahead, the line ends in
  // ":20231114T231320". It carries no CRLF, so the caller adds one when building a body.
  std::string out = std::string("DTSTART;TZID=") + i_cal_timezone_get_tzid(zone) + ":" + wall;
  g_free(text);
  g_object_unref(local);
  return out;
}

// Breaks the time down in UTC whatever the local zone is, which is what entitles the text to its
// Z: 1700000000 gives "20231114T221320Z".
std::string ical_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// Drops the time of day in UTC, so 1700000000 gives "20231114". Near midnight this can differ from
// the local date.
std::string ical_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d", &tm);
  return buffer;
}

}  // namespace corvalune::testing
