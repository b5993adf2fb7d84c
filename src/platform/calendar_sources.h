#pragma once
// The desktop calendar services on the session bus: the list of calendars the sources service gives
// (those we read: enabled, of the user's own kinds) and a connection to one of them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <libecal/libecal.h>

#include "platform/calendar_gobject.h"
#include "platform/calendar_store.h"

namespace corvalune::platform::calendar_store {

class CallWatch;

inline constexpr const char* kSourcesService = "org.gnome.evolution.dataserver.Sources5";
inline constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
// A calendar whose backend is offline is read as it is (its cached events), without waiting for it.
inline constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

// The shared session connection must not end the process when the bus goes away.
GDBusConnection* session_bus(std::string& error_text);

std::string backend_name(ESource* source);
// The birthdays calendar (read from the address books) and subscriptions are not the user's own.
bool readable_kind(ESource* source);
// The calendar's name as the user gave it, else its UID.
std::string calendar_name(ESource* source);

struct Registry {
  Owned<ESourceRegistry> registry;
  std::vector<Owned<ESource>> calendars;  // enabled, of a readable kind, in the registry's order
};

// The calendars the sources service lists now, through its registry, which is opened once and kept: the
// library keeps it up to date from the service's own change notices, run on a thread of its own, so a
// check asks the service nothing to list the calendars. It is opened again only once the service that
// listed them has left the bus (or the bus itself closed). The listing may hold no calendar.
std::expected<Registry, StoreError> kept_registry();
// The same, failing with no_calendars when no calendar is listed.
std::expected<Registry, StoreError> listed_calendars();
// How many times the registry was asked of the calendar library (tests).
std::uint64_t registry_opens();

// A calendar whose service does not answer in time fails with `timed_out` set.
struct ConnectError {
  StoreError error;
  bool timed_out = false;
};

std::expected<Owned<ECalClient>, ConnectError> connect_calendar(ESource* source, CallWatch& watch);

}  // namespace corvalune::platform::calendar_store
