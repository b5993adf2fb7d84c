/*
 * Reads calendar components through libical's GLib wrappers and gives back plain events and Unix
 * times. zone_of picks a time's zone by trying own_zone, then UTC, then named_zone, then the
 * default, and to_unix_ms converts with the result. A zone that a time carries or a TZID names
 * must pass yearly_observances before it is used, and the verdict is kept in the ReadContext that
 * the whole read shares. Property and parameter objects are released here once their texts are
 * copied.
 */
#include "platform/calendar_occurrences.h"

#include "base/text.h"
#include "platform/calendar_call_watch.h"

namespace corvalune::platform::calendar_store {
namespace {

Participant read_participant(ICalProperty* property, const char* address, const std::set<std::string>& own) {
  Participant out;
  out.url = nonblank(address);
  if (ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER)) {
    out.name = nonblank(i_cal_parameter_get_cn(cn));
    g_object_unref(cn);
  }
  // Without this parameter, kind stays as Participant initialises it; a value not listed here sets
  // 0. PARTSTAT and response work the same way below.
  if (ICalParameter* cutype = i_cal_property_get_first_parameter(property, I_CAL_CUTYPE_PARAMETER)) {
    switch (i_cal_parameter_get_cutype(cutype)) {
      case I_CAL_CUTYPE_ROOM:
        out.kind = 1;
        break;
      case I_CAL_CUTYPE_RESOURCE:
        out.kind = 2;
        break;
      case I_CAL_CUTYPE_GROUP:
        out.kind = 3;
        break;
      default:
        out.kind = 0;
        break;
    }
    g_object_unref(cutype);
  }
  if (ICalParameter* partstat = i_cal_property_get_first_parameter(property, I_CAL_PARTSTAT_PARAMETER)) {
    switch (i_cal_parameter_get_partstat(partstat)) {
      case I_CAL_PARTSTAT_NEEDSACTION:
        out.response = 1;
        break;
      case I_CAL_PARTSTAT_ACCEPTED:
        out.response = 2;
        break;
      case I_CAL_PARTSTAT_DECLINED:
        out.response = 3;
        break;
      case I_CAL_PARTSTAT_TENTATIVE:
        out.response = 4;
        break;
      default:
        out.response = 0;
        break;
    }
    g_object_unref(partstat);
  }
  // The set must hold addresses already passed through address_of, since only the participant's
  // side is normalised here. A participant without an address is never the current user.
  out.is_current_user = out.url && own.contains(address_of(*out.url));
  return out;
}

// Whether conversions in `zone` finish, asked once a read.
bool finishes(ICalTimezone* zone, const ReadContext& context) {
  // One lookup both finds and reserves the entry: the false put in for a new zone is a
  // placeholder, overwritten before anything reads it.
  const auto [known, added] = context.finishing_zones.try_emplace(zone, false);
  if (added) known->second = yearly_observances(zone);
  return known->second;
}

// Reads the time as wall time in the zone. 09:00 on 2 January 1970, in a zone one hour ahead of
// UTC, is 115200 seconds and gives 115200000. The cast comes first so that the multiplication is
// done in 64 bits.
std::int64_t to_unix_ms(ICalTime* time, ICalTimezone* zone) {
  return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(time, zone)) * 1000;
}

}  // namespace

// Lowering comes before the prefix test so that any spelling of the scheme matches: "MAILTO:Abc"
// becomes "abc". Text without the prefix is only lowered.
std::string address_of(std::string_view url) {
  std::string lowered = base::ascii_lower(url);
  if (lowered.starts_with("mailto:")) lowered.erase(0, 7);
  return lowered;
}

bool yearly_observances(ICalTimezone* zone) {
  Owned<ICalComponent> definition(i_cal_timezone_get_component(zone));
  if (!definition) return true;  // a built-in zone
  bool yearly = true;
  for (ICalComponent* observance = i_cal_component_get_first_component(definition.get(), I_CAL_ANY_COMPONENT);
       observance && yearly;) {
    for (ICalProperty* p = i_cal_component_get_first_property(observance, I_CAL_RRULE_PROPERTY); p;) {
      Owned<ICalRecurrence> rule(i_cal_property_get_rrule(p));
      g_object_unref(p);
      // Only the frequency is compared, so one FREQ=SECONDLY rule rejects the whole zone, while an
      // observance with no rule passes.
      if (rule && i_cal_recurrence_get_freq(rule.get()) != I_CAL_YEARLY_RECURRENCE) {
        yearly = false;
        break;
      }
      // The component keeps the iteration position itself, so p could be released before the next
      // property is asked for.
      p = i_cal_component_get_next_property(observance, I_CAL_RRULE_PROPERTY);
    }
    g_object_unref(observance);
    observance = yearly ? i_cal_component_get_next_component(definition.get(), I_CAL_ANY_COMPONENT) : nullptr;
  }
  return yearly;
}

ICalTimezone* named_zone(ICalParameter* tzid, const ReadContext& context) {
  const char* name = i_cal_parameter_get_tzid(tzid);
  if (!name) return nullptr;
  ICalTimezone* named = nullptr;
  if (context.client) {
    if (!context.timed_out) {
      const CallWatch::Call call(*context.watch);
      (void)e_cal_client_get_timezone_sync(context.client, name, &named, call.get(), nullptr);
    }
  } else if (context.vcalendar) {
    // The text's zones are held for the read, as the calendar holds its own.
    auto& held = context.text_zones[name];
    // A name the text does not define leaves a null entry, so it is looked up again next time and
    // still gives none.
    if (!held) held.reset(i_cal_component_get_timezone(context.vcalendar, name));
    named = held.get();
  }
  return named && finishes(named, context) ? named : nullptr;
}

ICalTimezone* own_zone(ICalTime* time, const ReadContext& context) {
  ICalTimezone* zone = i_cal_time_get_timezone(time);
  return zone && finishes(zone, context) ? zone : nullptr;
}

ICalTimezone* zone_of(ICalTime* time, ICalComponent* component, ICalPropertyKind kind,
                      const ReadContext& context) {
  if (ICalTimezone* zone = own_zone(time, context)) return zone;
  // Settled before the TZID and the default are tried, as either would shift a time that is
  // already UTC.
  if (i_cal_time_is_utc(time)) return i_cal_timezone_get_utc_timezone();
  ICalTimezone* named = nullptr;
  if (ICalProperty* property = i_cal_component_get_first_property(component, kind)) {
    if (ICalParameter* tzid = i_cal_property_get_first_parameter(property, I_CAL_TZID_PARAMETER)) {
      named = named_zone(tzid, context);
      g_object_unref(tzid);
    }
    g_object_unref(property);
  }
  return named ? named : context.default_zone;
}

Event make_event(ICalComponent* component, bool all_day, std::int64_t start_ms, std::int64_t end_ms,
                 const ReadContext& context) {
  Event event;
  const gchar* uid = i_cal_component_get_uid(component);
  event.external_id = nonblank(uid);
  // Calendar "work" and UID "42" give "work:42". The start is not part of it, so all occurrences
  // of a series share one event_id.
  event.event_id = event.external_id ? context.calendar_uid + ":" + *event.external_id : std::string();
  event.title = nonblank(i_cal_component_get_summary(component)).value_or("");
  event.location = nonblank(i_cal_component_get_location(component));
  event.notes = nonblank(i_cal_component_get_description(component));
  if (ICalProperty* url = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
    event.url = nonblank(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  event.cancelled = i_cal_component_get_status(component) == I_CAL_STATUS_CANCELLED;
  event.all_day = all_day;
  event.start_ms = start_ms;
  event.end_ms = end_ms;
  if (ICalProperty* organizer = i_cal_component_get_first_property(component, I_CAL_ORGANIZER_PROPERTY)) {
    event.organizer =
        read_participant(organizer, i_cal_property_get_organizer(organizer), context.own_addresses);
    g_object_unref(organizer);
  }
  for (ICalProperty* attendee = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY);
       attendee;) {
    event.attendees.push_back(
        read_participant(attendee, i_cal_property_get_attendee(attendee), context.own_addresses));
    g_object_unref(attendee);
    attendee = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY);
  }
  return event;
}

std::optional<std::int64_t> recurrence_id_ms(ICalComponent* component, const ReadContext& context) {
  ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY);
  // A series' own component has no RECURRENCE-ID and ends here, which lets read_calendar add only
  // the changed occurrences from a lookup by UID.
  if (!property) return std::nullopt;
  g_object_unref(property);
  ICalTime* id = i_cal_component_get_recurrenceid(component);
  if (!id) return std::nullopt;
  std::optional<std::int64_t> out;
  // A null time gives none rather than a number, because 0 is itself a valid moment.
  if (!i_cal_time_is_null_time(id))
    out = to_unix_ms(id, zone_of(id, component, I_CAL_RECURRENCEID_PROPERTY, context));
  g_object_unref(id);
  return out;
}

}  // namespace corvalune::platform::calendar_store
