#pragma once
// One calendar read through the calendar service: whether it accepts changes, whether it is too large to
// read, and its occurrences in a window, on a connection kept from its last read where it has one.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include <libecal/libecal.h>

#include "platform/calendar_gobject.h"
#include "platform/calendar_store.h"

namespace corvalune::platform::calendar_store {

// What one calendar's read gave.
struct CalendarOutcome {
  std::vector<Event> events;
  std::optional<StoreError> error;  // a failure other than a late answer fails the whole read
  bool answered = false;            // false when nothing could be read from it (its events are the last read)
  bool timed_out = false;           // a call did not answer in time (the calendar, or a series' changes)
  bool read_only = false;           // answered that it accepts no changes: not read
  bool too_large = false;           // holds more repeating events than are read: nothing of it is listed
  Owned<ECalClient> client;         // the connection that read it, kept for the next read
};

// `kept` is the connection of the calendar's last read, if it read it: connecting costs the service and
// this process a dozen calls, a regular check of a connected calendar only its two queries. A kept
// connection that fails (the service restarted, the calendar went away) is replaced by a new one at once.
CalendarOutcome read_one_calendar(ESourceRegistry* registry, ESource* source, Owned<ECalClient> kept,
                                  std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                  std::stop_token stop);

}  // namespace corvalune::platform::calendar_store
