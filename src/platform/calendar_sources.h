#pragma once
// The desktop calendar services on the session bus: the list of calendars the sources service gives
// (those we read: enabled, of the user's own kinds) and a connection to one of them.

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

std::expected<Registry, StoreError> open_registry(CallWatch& watch);

// A calendar whose service does not answer in time fails with `timed_out` set.
struct ConnectError {
  StoreError error;
  bool timed_out = false;
};

std::expected<Owned<ECalClient>, ConnectError> connect_calendar(ESource* source, CallWatch& watch);

}  // namespace corvalune::platform::calendar_store
