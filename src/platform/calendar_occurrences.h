#pragma once
// What one component of a calendar (or of an iCalendar text) gives an occurrence: the zones its times are
// read in, the event it becomes at a given start and end, and the occurrence it replaces when it is a
// moved or changed one of a series.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <libecal/libecal.h>

#include "platform/calendar_gobject.h"
#include "platform/calendar_store.h"

namespace corvalune::platform::calendar_store {

class CallWatch;

// What a read carries while its components become events: where zones come from (the calendar's
// client, or the text itself), the calendar's own facts, and where the events go.
struct ReadContext {
  ECalClient* client = nullptr;  // none for an iCalendar text, whose zones are its own VTIMEZONEs
  CallWatch* watch = nullptr;
  // A call of this calendar's read that did not answer in time: the calendar is asked nothing more.
  bool timed_out = false;
  ICalComponent* vcalendar = nullptr;
  mutable std::map<std::string, Owned<ICalTimezone>> text_zones;
  // Whether each zone met so far is one a conversion can finish with (yearly_observances), asked once.
  mutable std::map<const ICalTimezone*, bool> finishing_zones;
  std::string calendar_uid;
  std::set<std::string> own_addresses;
  ICalTimezone* default_zone = nullptr;
  std::int64_t now_ms = 0;
  std::vector<Event>* events = nullptr;
  // The calendar lists more repeating events than are read (kMostRepeatingEvents): nothing of it is kept.
  bool too_large = false;
};

// A participant's address as compared with the user's own: lower case, without "mailto:".
std::string address_of(std::string_view url);

// Whether every observance of a zone changes at most yearly, as a real zone's do. The library works out
// a zone's changes by walking each observance's rule up to some years ahead: a zone an invitation defines
// with an observance every second on the 30th of February never returns from the first conversion.
bool yearly_observances(ICalTimezone* zone);

// The zone a TZID names: the calendar's, or the text's own definition; none when neither knows it or its
// definition is one no conversion could finish with.
ICalTimezone* named_zone(ICalParameter* tzid, const ReadContext& context);

// The zone a time carries itself: the library attaches the definition a TZID names when it reads a
// value, so the time's own zone meets the same rule as a named one; none when it carries none or one no
// conversion could finish with (the TZID's zone or the fallback is used then).
ICalTimezone* own_zone(ICalTime* time, const ReadContext& context);

// The zone of an occurrence's time: its own, else the zone its property names (occurrences of a
// recurring event come as wall times of that zone), else the calendar's default.
ICalTimezone* zone_of(ICalTime* time, ICalComponent* component, ICalPropertyKind kind,
                      const ReadContext& context);

Event make_event(ICalComponent* component, bool all_day, std::int64_t start_ms, std::int64_t end_ms,
                 const ReadContext& context);

// The occurrence time a moved or changed occurrence replaces, in Unix milliseconds; none for a component
// that is not such an occurrence.
std::optional<std::int64_t> recurrence_id_ms(ICalComponent* component, const ReadContext& context);

}  // namespace corvalune::platform::calendar_store
