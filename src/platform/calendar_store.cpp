#include "platform/calendar_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libecal/libecal.h>
#include <malloc.h>

#include "base/text.h"
#include "base/thread.h"
#include "platform/calendar_call_watch.h"
#include "platform/calendar_file_count.h"
#include "platform/day_limited_rule.h"

namespace corvalune::platform::calendar_store {
namespace {

constexpr const char* kSourcesService = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
// A calendar whose backend is offline is read as it is (its cached events), without waiting for it.
constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

bool blank(const char* text) {
  if (!text) return true;
  for (const char* c = text; *c; ++c)
    if (!g_ascii_isspace(*c)) return false;
  return true;
}
std::optional<std::string> nonblank(const char* text) {
  if (blank(text)) return std::nullopt;
  return std::string(text);
}

std::string address_of(std::string_view url) {
  std::string lowered = base::ascii_lower(url);
  if (lowered.starts_with("mailto:")) lowered.erase(0, 7);
  return lowered;
}

// The shared session connection must not end the process when the bus goes away.
GDBusConnection* session_bus(std::string& error_text) {
  ErrorHolder error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!bus) {
    error_text = error.text();
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

bool name_listed(GDBusConnection* bus, const char* method, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* listed = nullptr;
  while (g_variant_iter_loop(names, "&s", &listed))
    if (g_strcmp0(listed, name) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// The texts of a source are read as copies (the dup_ getters, which take the source's own lock): the
// registry's thread replaces them when the service announces a change, freeing the text a borrowed
// pointer would still point at on our threads.
std::string owned_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string backend_name(ESource* source) {
  auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  return owned_text(e_source_backend_dup_backend_name(extension));
}

// The birthdays calendar (read from the address books) and subscriptions are not the user's own.
bool readable_kind(ESource* source) {
  const std::string backend = backend_name(source);
  return backend != "contacts" && backend != "webcal";
}

struct Registry {
  Owned<ESourceRegistry> registry;
  std::vector<Owned<ESource>> calendars;  // enabled, of a readable kind, in the registry's order
};

std::string calendar_name(ESource* source) {
  std::string name = owned_text(e_source_dup_display_name(source));
  return blank(name.c_str()) ? std::string(e_source_get_uid(source)) : name;
}

std::string no_answer_text(ESource* source) {
  return "the desktop calendar service did not answer in time for the calendar \u201c" + calendar_name(source) +
         "\u201d";
}

std::expected<Registry, StoreError> open_registry(CallWatch& watch) {
  std::string bus_error;
  Owned<GDBusConnection> bus(session_bus(bus_error));
  if (!bus) return std::unexpected(StoreError{Problem::unavailable, "no session bus: " + bus_error});
  ErrorHolder error;
  Registry out;
  {
    const CallWatch::Call call(watch);
    out.registry.reset(e_source_registry_new_sync(call.get(), &error.error));
    if (!out.registry && call.timed_out())
      return std::unexpected(
          StoreError{Problem::unavailable, "the desktop calendar service did not answer in time"});
  }
  if (!out.registry) return std::unexpected(StoreError{Problem::unavailable, error.text()});
  GList* enabled = e_source_registry_list_enabled(out.registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = enabled; item; item = item->next) {
    auto* source = static_cast<ESource*>(item->data);
    if (readable_kind(source)) out.calendars.emplace_back(static_cast<ESource*>(g_object_ref(source)));
  }
  g_list_free_full(enabled, g_object_unref);
  if (out.calendars.empty())
    return std::unexpected(StoreError{Problem::no_calendars, "no enabled calendar is listed"});
  return out;
}

// A calendar whose service does not answer in time fails with `timed_out` set.
struct ConnectError {
  StoreError error;
  bool timed_out = false;
};

std::expected<Owned<ECalClient>, ConnectError> connect_calendar(ESource* source, CallWatch& watch) {
  ErrorHolder error;
  const CallWatch::Call call(watch);
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                              call.get(), &error.error);
  if (!client) {
    if (call.timed_out()) return std::unexpected(ConnectError{{Problem::unavailable, no_answer_text(source)}, true});
    return std::unexpected(ConnectError{{Problem::unavailable, error.text()}});
  }
  return Owned<ECalClient>(E_CAL_CLIENT(client));
}

Participant read_participant(ICalProperty* property, const char* address, const std::set<std::string>& own) {
  Participant out;
  out.url = nonblank(address);
  if (ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER)) {
    out.name = nonblank(i_cal_parameter_get_cn(cn));
    g_object_unref(cn);
  }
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
  out.is_current_user = out.url && own.contains(address_of(*out.url));
  return out;
}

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

// Whether every observance of a zone changes at most yearly, as a real zone's do. The library works out
// a zone's changes by walking each observance's rule up to some years ahead: a zone an invitation defines
// with an observance every second on the 30th of February never returns from the first conversion.
bool yearly_observances(ICalTimezone* zone) {
  Owned<ICalComponent> definition(i_cal_timezone_get_component(zone));
  if (!definition) return true;  // a built-in zone
  bool yearly = true;
  for (ICalComponent* observance = i_cal_component_get_first_component(definition.get(), I_CAL_ANY_COMPONENT);
       observance && yearly;) {
    for (ICalProperty* p = i_cal_component_get_first_property(observance, I_CAL_RRULE_PROPERTY); p;) {
      Owned<ICalRecurrence> rule(i_cal_property_get_rrule(p));
      g_object_unref(p);
      if (rule && i_cal_recurrence_get_freq(rule.get()) != I_CAL_YEARLY_RECURRENCE) {
        yearly = false;
        break;
      }
      p = i_cal_component_get_next_property(observance, I_CAL_RRULE_PROPERTY);
    }
    g_object_unref(observance);
    observance = yearly ? i_cal_component_get_next_component(definition.get(), I_CAL_ANY_COMPONENT) : nullptr;
  }
  return yearly;
}

// Whether conversions in `zone` finish, asked once a read.
bool finishes(ICalTimezone* zone, const ReadContext& context) {
  const auto [known, added] = context.finishing_zones.try_emplace(zone, false);
  if (added) known->second = yearly_observances(zone);
  return known->second;
}

// The zone a TZID names: the calendar's, or the text's own definition; none when neither knows it or its
// definition is one no conversion could finish with.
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
    if (!held) held.reset(i_cal_component_get_timezone(context.vcalendar, name));
    named = held.get();
  }
  return named && finishes(named, context) ? named : nullptr;
}

// The zone a time carries itself: the library attaches the definition a TZID names when it reads a
// value, so the time's own zone meets the same rule as a named one; none when it carries none or one no
// conversion could finish with (the TZID's zone or the fallback is used then).
ICalTimezone* own_zone(ICalTime* time, const ReadContext& context) {
  ICalTimezone* zone = i_cal_time_get_timezone(time);
  return zone && finishes(zone, context) ? zone : nullptr;
}

// The zone of an occurrence's time: its own, else the zone its property names (occurrences of a
// recurring event come as wall times of that zone), else the calendar's default.
ICalTimezone* zone_of(ICalTime* time, ICalComponent* component, ICalPropertyKind kind,
                      const ReadContext& context) {
  if (ICalTimezone* zone = own_zone(time, context)) return zone;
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

std::int64_t to_unix_ms(ICalTime* time, ICalTimezone* zone) {
  return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(time, zone)) * 1000;
}

Event make_event(ICalComponent* component, bool all_day, std::int64_t start_ms, std::int64_t end_ms,
                 const ReadContext& context) {
  Event event;
  const gchar* uid = i_cal_component_get_uid(component);
  event.external_id = nonblank(uid);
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

// The occurrence time a moved or changed occurrence replaces, in Unix milliseconds; none for a component
// that is not such an occurrence.
std::optional<std::int64_t> recurrence_id_ms(ICalComponent* component, const ReadContext& context) {
  ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY);
  if (!property) return std::nullopt;
  g_object_unref(property);
  ICalTime* id = i_cal_component_get_recurrenceid(component);
  if (!id) return std::nullopt;
  std::optional<std::int64_t> out;
  if (!i_cal_time_is_null_time(id))
    out = to_unix_ms(id, zone_of(id, component, I_CAL_RECURRENCEID_PROPERTY, context));
  g_object_unref(id);
  return out;
}

// One component's occurrences, expanded here rather than by the calendar library, whose expansion costs
// far more than linear time in the occurrences of its window (an event repeating every minute took some
// 15 s for a 14-day window) and starts from the series' first occurrence. Here each rule's iterator is set
// straight to the part of the window wanted; a rule with a count (which cannot be set ahead) is walked
// from its start, at most kMostSteps occurrences of each rule per pass.
constexpr std::size_t kMostSteps = 10'000;
// The steps are bounded by time as well: a rule whose steps each cost the library a long search (one
// that qualifies on few days, say) ends its pass when this is spent, and the other events are read.
constexpr auto kMostTime = std::chrono::milliseconds(500);

using OwnedTime = Owned<ICalTime>;

// The library keeps a value's fields as it read them ("2026009T50900Z" is hour 50 of month 0), and
// converts such a value inconsistently: the start and the end of one occurrence could come out reversed.
bool real_time(ICalTime* time) {
  const int year = i_cal_time_get_year(time), month = i_cal_time_get_month(time), day = i_cal_time_get_day(time);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > (month == 2 && !leap ? 28 : kDays[month - 1])) return false;
  if (i_cal_time_is_date(time)) return true;
  return i_cal_time_get_hour(time) >= 0 && i_cal_time_get_hour(time) <= 23 && i_cal_time_get_minute(time) >= 0 &&
         i_cal_time_get_minute(time) <= 59 && i_cal_time_get_second(time) >= 0 && i_cal_time_get_second(time) <= 60;
}

struct Candidate {
  std::int64_t start_s = 0;
  OwnedTime start;
};

// The zone a DATE-TIME property's value is in: its own, else its TZID, else `fallback`.
ICalTimezone* property_zone(ICalTime* time, ICalProperty* property, ICalTimezone* fallback,
                            const ReadContext& context) {
  if (ICalTimezone* zone = own_zone(time, context)) return zone;
  if (i_cal_time_is_utc(time)) return i_cal_timezone_get_utc_timezone();
  ICalTimezone* named = nullptr;
  if (ICalParameter* tzid = i_cal_property_get_first_parameter(property, I_CAL_TZID_PARAMETER)) {
    named = named_zone(tzid, context);
    g_object_unref(tzid);
  }
  return named ? named : fallback;
}

// One rule's iteration: the library's own, or for a rule repeating more often than daily on some days
// only, the walk that finds those days first (day_limited_rule.h).
struct RuleWalk {
  Owned<ICalRecurIterator> iterator;
  std::unique_ptr<DayLimitedRule> days;
};

class SeriesExpansion {
 public:
  // Occurrences are read up to `horizon_s` (the end of the window).
  SeriesExpansion(ICalComponent* component, ReadContext& context, std::int64_t horizon_s)
      : component_(component), context_(context), horizon_s_(horizon_s) {}

  // False for a component without a start, or with one no clock shows.
  bool prepare() {
    dtstart_.reset(i_cal_component_get_dtstart(component_));
    if (!dtstart_ || i_cal_time_is_null_time(dtstart_.get()) || !real_time(dtstart_.get())) return false;
    all_day_ = i_cal_time_is_date(dtstart_.get());
    start_zone_ = zone_of(dtstart_.get(), component_, I_CAL_DTSTART_PROPERTY, context_);
    // Each occurrence lasts as long as the first, counted on the wall clock of its start.
    OwnedTime dtend(i_cal_component_get_dtend(component_));
    ICalProperty* end_property = i_cal_component_get_first_property(component_, I_CAL_DTEND_PROPERTY);
    // An end no clock shows is no end.
    if (dtend && !real_time(dtend.get())) dtend.reset();
    if (end_property && dtend && !all_day_ && !i_cal_time_is_null_time(dtend.get())) {
      // An end of its own may be in another zone than the start: the length is taken between instants.
      const std::int64_t length =
          unix_seconds(dtend.get(), zone_of(dtend.get(), component_, I_CAL_DTEND_PROPERTY, context_)) -
          series_seconds(dtstart_.get());
      duration_.reset(
          i_cal_duration_new_from_int(static_cast<gint>(std::clamp<std::int64_t>(length, 0, INT32_MAX))));
    } else if (dtend && !i_cal_time_is_null_time(dtend.get())) {
      duration_.reset(i_cal_time_subtract(dtend.get(), dtstart_.get()));
    } else {
      duration_.reset(i_cal_duration_new_null_duration());
      if (all_day_) i_cal_duration_set_days(duration_.get(), 1);
    }
    if (end_property) g_object_unref(end_property);
    if (i_cal_duration_is_neg(duration_.get())) i_cal_duration_set_is_neg(duration_.get(), FALSE);
    for (ICalProperty* p = i_cal_component_get_first_property(component_, I_CAL_EXDATE_PROPERTY); p;) {
      OwnedTime excluded(i_cal_property_get_exdate(p));
      if (excluded)
        excluded_.insert(
            unix_seconds(excluded.get(), property_zone(excluded.get(), p, start_zone_, context_)));
      g_object_unref(p);
      p = i_cal_component_get_next_property(component_, I_CAL_EXDATE_PROPERTY);
    }
    return true;
  }

  // The occurrences whose end comes after `from_s`, in time order, until `stop` says so (it sees each one
  // with its end); at most kMostSteps of each rule are looked at, in at most kMostTime.
  template <class Stop>
  void each_from(std::int64_t from_s, Stop&& stop) {
    std::vector<Candidate> fixed = fixed_occurrences();
    deadline_ = std::chrono::steady_clock::now() + kMostTime;
    std::vector<RuleWalk> rules;
    std::vector<Candidate> heads;
    std::vector<std::size_t> steps;
    for (ICalProperty* p = i_cal_component_get_first_property(component_, I_CAL_RRULE_PROPERTY); p;) {
      Owned<ICalRecurrence> rule(i_cal_property_get_rrule(p));
      g_object_unref(p);
      p = i_cal_component_get_next_property(component_, I_CAL_RRULE_PROPERTY);
      if (!rule) continue;
      const DayLimitedRule::Kind kind = DayLimitedRule::classify(rule.get());
      if (kind == DayLimitedRule::Kind::unsupported) continue;  // day limits not read here: not listed
      // A start before the window goes straight to it; a rule with a count has to be walked. A rule
      // that ended before then has nothing more.
      const std::int64_t wanted = from_s - duration_seconds();
      OwnedTime until(i_cal_recurrence_get_until(rule.get()));
      if (until && !i_cal_time_is_null_time(until.get()) && series_seconds(until.get()) < wanted) continue;
      const std::int64_t first_s = series_seconds(dtstart_.get());
      if (kind == DayLimitedRule::Kind::day_limited) {
        OwnedTime first_day = i_cal_recurrence_get_count(rule.get()) == 0
                                  ? wall_time(std::max(wanted, first_s))
                                  : OwnedTime(i_cal_time_clone(dtstart_.get()));
        OwnedTime last_day(wall_time(std::max(horizon_s_, first_s)));
        auto days = DayLimitedRule::create(rule.get(), dtstart_.get(), first_day.get(), last_day.get(),
                                           [this](ICalTime* time) { return series_seconds(time); });
        if (!days) continue;
        rules.push_back(RuleWalk{nullptr, std::move(days)});
        heads.emplace_back();
        steps.push_back(0);
        advance(rules.back(), heads.back(), steps.back());
        continue;
      }
      Owned<ICalRecurIterator> iterator(i_cal_recur_iterator_new(rule.get(), dtstart_.get()));
      if (!iterator) continue;
      if (i_cal_recurrence_get_count(rule.get()) == 0 && wanted > first_s) {
        const ICalRecurrenceFrequency frequency = i_cal_recurrence_get_freq(rule.get());
        if (frequency == I_CAL_SECONDLY_RECURRENCE || frequency == I_CAL_MINUTELY_RECURRENCE ||
            frequency == I_CAL_HOURLY_RECURRENCE) {
          // The library's jump misses occurrences of these (by up to a day: it starts the wanted day
          // at the series' own time of day, and an interval that does not divide the day loses its
          // step): the rule starts afresh at its last step before the wanted time instead, which has
          // the same occurrences from there on.
          const std::int64_t unit = frequency == I_CAL_SECONDLY_RECURRENCE   ? 1
                                    : frequency == I_CAL_MINUTELY_RECURRENCE ? 60
                                                                             : 3600;
          const std::int64_t step = unit * std::max<std::int64_t>(1, i_cal_recurrence_get_interval(rule.get()));
          const std::int64_t shift =
              std::min<std::int64_t>((wanted - first_s) / step * step, INT32_MAX / step * step);
          Owned<ICalDuration> by(i_cal_duration_new_from_int(static_cast<gint>(shift)));
          OwnedTime later(i_cal_time_add(dtstart_.get(), by.get()));
          iterator.reset(i_cal_recur_iterator_new(rule.get(), later.get()));
          if (!iterator) continue;
        } else {
          OwnedTime ahead(wall_time(wanted));
          (void)i_cal_recur_iterator_set_start(iterator.get(), ahead.get());
        }
      }
      rules.push_back(RuleWalk{std::move(iterator), nullptr});
      heads.emplace_back();
      steps.push_back(0);
      advance(rules.back(), heads.back(), steps.back());
    }
    std::size_t next_fixed = 0;
    std::optional<std::int64_t> last;
    while (true) {
      // The earliest of the rules' next occurrences and the fixed ones.
      Candidate* earliest = nullptr;
      std::size_t from_rule = rules.size();
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (heads[i].start && (!earliest || heads[i].start_s < earliest->start_s)) {
          earliest = &heads[i];
          from_rule = i;
        }
      }
      if (next_fixed < fixed.size() && (!earliest || fixed[next_fixed].start_s <= earliest->start_s)) {
        earliest = &fixed[next_fixed++];
        from_rule = rules.size();
      }
      if (!earliest) return;
      Candidate taken = std::move(*earliest);
      if (from_rule < rules.size()) advance(rules[from_rule], heads[from_rule], steps[from_rule]);
      if (last && taken.start_s == *last) continue;  // the same occurrence from two rules
      last = taken.start_s;
      if (excluded_.contains(taken.start_s)) continue;
      const std::int64_t start_ms = taken.start_s * 1000;
      OwnedTime end(i_cal_time_add(taken.start.get(), duration_.get()));
      const std::int64_t end_ms = end ? series_seconds(end.get()) * 1000 : start_ms;
      if (end_ms <= from_s * 1000 && start_ms < from_s * 1000) continue;
      if (!stop(start_ms, end_ms)) return;
    }
  }

  // Whether an occurrence overlaps [from_s, to_s).
  bool occurs_in(std::int64_t from_s, std::int64_t to_s) {
    bool found = false;
    each_from(from_s, [&](std::int64_t start_ms, std::int64_t) {
      found = start_ms < to_s * 1000;
      return false;
    });
    return found;
  }

  bool all_day() const { return all_day_; }

 private:
  std::int64_t unix_seconds(ICalTime* time, ICalTimezone* zone) const {
    return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(time, zone));
  }
  // A value of the series' own (its start, an occurrence, an end): in its own zone, else the start's.
  ICalTimezone* zone_of_value(ICalTime* time) const {
    if (ICalTimezone* zone = own_zone(time, context_)) return zone;
    if (i_cal_time_is_utc(time)) return i_cal_timezone_get_utc_timezone();
    return start_zone_;
  }
  std::int64_t series_seconds(ICalTime* time) const { return unix_seconds(time, zone_of_value(time)); }
  std::int64_t duration_seconds() const { return i_cal_duration_as_int(duration_.get()); }

  // `unix_s` as a value of the series' start: the same kind (date or date-time) and the wall time in the
  // start's zone, marked with the start's own zone (none for a floating start); the library's conversion
  // marks its result as UTC whatever the zone.
  OwnedTime wall_time(std::int64_t unix_s) const {
    OwnedTime out(i_cal_time_new_from_timet_with_zone(static_cast<time_t>(unix_s), all_day_,
                                                      zone_of_value(dtstart_.get())));
    i_cal_time_set_timezone(out.get(), own_zone(dtstart_.get(), context_));
    return out;
  }

  void advance(RuleWalk& rule, Candidate& head, std::size_t& steps) {
    head = Candidate{};
    if (steps++ >= kMostSteps || std::chrono::steady_clock::now() > deadline_) return;
    OwnedTime next(rule.days ? rule.days->next() : i_cal_recur_iterator_next(rule.iterator.get()));
    if (!next || i_cal_time_is_null_time(next.get())) return;
    head.start_s = series_seconds(next.get());
    head.start = std::move(next);
  }

  // The start itself (always an occurrence) and the added dates, in time order.
  std::vector<Candidate> fixed_occurrences() {
    std::vector<Candidate> out;
    out.push_back({series_seconds(dtstart_.get()), OwnedTime(i_cal_time_clone(dtstart_.get()))});
    for (ICalProperty* p = i_cal_component_get_first_property(component_, I_CAL_RDATE_PROPERTY); p;) {
      if (ICalDatetimeperiod* added = i_cal_property_get_rdate(p)) {
        OwnedTime time(i_cal_datetimeperiod_get_time(added));
        if (time && !i_cal_time_is_null_time(time.get())) {
          ICalTimezone* zone = property_zone(time.get(), p, start_zone_, context_);
          // Kept as a wall time of the series' zone, so its end is counted as the others' are.
          const std::int64_t at = unix_seconds(time.get(), zone);
          out.push_back({at, wall_time(at)});
        }
        g_object_unref(added);
      }
      g_object_unref(p);
      p = i_cal_component_get_next_property(component_, I_CAL_RDATE_PROPERTY);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.start_s < b.start_s; });
    return out;
  }

  ICalComponent* component_;
  ReadContext& context_;
  OwnedTime dtstart_;
  Owned<ICalDuration> duration_;
  ICalTimezone* start_zone_ = nullptr;
  bool all_day_ = false;
  std::set<std::int64_t> excluded_;
  std::int64_t horizon_s_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// One component's occurrences in the window: of those already over by the reading moment the earliest
// kOccurrenceLimit, of the others the earliest kOccurrenceLimit, without those that a component of their
// own replaces.
void expand(ICalComponent* component, std::int64_t from_s, std::int64_t to_s,
            const std::set<std::int64_t>* replaced, ReadContext& context) {
  SeriesExpansion series(component, context, to_s);
  if (!series.prepare()) return;
  const std::int64_t now_s = context.now_ms / 1000;
  const auto keep = [&](std::int64_t start_ms, std::int64_t end_ms) {
    if (replaced && replaced->contains(start_ms)) return false;
    context.events->push_back(make_event(component, series.all_day(), start_ms, end_ms, context));
    return true;
  };
  std::size_t ended = 0;
  series.each_from(from_s, [&](std::int64_t start_ms, std::int64_t end_ms) {
    if (end_ms > context.now_ms || start_ms >= to_s * 1000) return false;
    if (keep(start_ms, end_ms)) ++ended;
    return ended < kOccurrenceLimit;
  });
  std::size_t ahead = 0;
  series.each_from(std::max(from_s, now_s), [&](std::int64_t start_ms, std::int64_t end_ms) {
    if (start_ms >= to_s * 1000) return false;
    if (end_ms <= context.now_ms) return true;
    if (keep(start_ms, end_ms)) ++ahead;
    return ahead < kOccurrenceLimit;
  });
}

void expand_components(const std::vector<ICalComponent*>& components, std::int64_t from, std::int64_t to,
                       ReadContext& context);

// The calendar's events in [from_ms, to_ms), recurring ones expanded here (see SeriesExpansion). A query
// the service does not answer fails the read: an empty answer would read as a calendar with no meetings.
std::expected<std::vector<Event>, StoreError> read_calendar(ReadContext& context, std::int64_t from_ms,
                                                            std::int64_t to_ms) {
  std::vector<Event> found;
  context.events = &found;
  const auto from = static_cast<time_t>(from_ms / 1000);
  const auto to = static_cast<time_t>((to_ms + 999) / 1000);
  gchar* from_text = isodate_from_time_t(from);
  gchar* to_text = isodate_from_time_t(to);
  const std::string range =
      std::string("(occur-in-time-range? (make-time \"") + from_text + "\") (make-time \"" + to_text + "\"))";
  g_free(from_text);
  g_free(to_text);
  // The service's time-range test would expand every recurring event over the whole window (the same
  // costly expansion as the library's): it is asked only of single events, and the recurring ones are
  // listed as they are and expanded here, as far as the window and the limits reach.
  GSList* listed = nullptr;
  for (const std::string& query :
       {"(and (not (has-recurrences?)) " + range + ")", std::string("(has-recurrences?)")}) {
    GSList* part = nullptr;
    ErrorHolder error;
    const CallWatch::Call call(*context.watch);
    if (!e_cal_client_get_object_list_sync(context.client, query.c_str(), &part, call.get(), &error.error)) {
      g_slist_free_full(listed, g_object_unref);
      context.timed_out = call.timed_out();
      return std::unexpected(StoreError{Problem::unavailable, "list the calendar's events: " + error.text()});
    }
    const bool series_query = query.starts_with("(has-recurrences?)");
    if (series_query && g_slist_length(part) > kMostRepeatingEvents) {
      g_slist_free_full(part, g_object_unref);
      g_slist_free_full(listed, g_object_unref);
      // What the listing took is handed back at once rather than kept by the allocator for good.
      malloc_trim(0);
      context.too_large = true;
      return found;
    }
    listed = g_slist_concat(listed, part);
  }
  std::vector<ICalComponent*> components;
  for (GSList* item = listed; item; item = item->next)
    components.push_back(static_cast<ICalComponent*>(item->data));
  // A series' moved or changed occurrences are not always among the components the window query lists:
  // they are asked for by the series' UID.
  GSList* occurrences = nullptr;
  std::set<std::string> asked;
  for (std::size_t i = 0, listed_count = components.size(); i < listed_count; ++i) {
    const gchar* uid = i_cal_component_get_uid(components[i]);
    if (!uid || !e_cal_util_component_has_recurrences(components[i]) || asked.contains(uid)) continue;
    // Once the service did not answer for one series, the series after it are read without their moved
    // occurrences rather than waited for one by one.
    if (context.timed_out) continue;
    // Series listed whatever their dates: only one with an occurrence in the window is asked about.
    if (SeriesExpansion series(components[i], context, to); !series.prepare() || !series.occurs_in(from, to))
      continue;
    asked.insert(uid);
    GSList* of_series = nullptr;
    ErrorHolder error;
    const CallWatch::Call call(*context.watch);
    if (!e_cal_client_get_objects_for_uid_sync(context.client, uid, &of_series, call.get(), &error.error)) {
      // Removed since it was listed: it has nothing to add.
      if (g_error_matches(error.error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) continue;
      // No answer in time: the series is read as listed, and the read says the service did not answer.
      if (call.timed_out()) {
        context.timed_out = true;
        continue;
      }
      g_slist_free_full(occurrences, g_object_unref);
      g_slist_free_full(listed, g_object_unref);
      return std::unexpected(
          StoreError{Problem::unavailable, "read the changed occurrences of a series: " + error.text()});
    }
    for (GSList* item = of_series; item; item = item->next) {
      ICalComponent* component = e_cal_component_get_icalcomponent(static_cast<ECalComponent*>(item->data));
      if (component && recurrence_id_ms(component, context)) components.push_back(component);
    }
    occurrences = g_slist_concat(occurrences, of_series);
  }
  expand_components(components, from, to, context);
  g_slist_free_full(occurrences, g_object_unref);
  g_slist_free_full(listed, g_object_unref);
  std::stable_sort(found.begin(), found.end(),
                   [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });
  return found;
}

// The events of `components` (a calendar's, or a text's) expanded into `context.events`: occurrences moved
// or changed on their own replace the series' occurrence at their recurrence id.
void expand_components(const std::vector<ICalComponent*>& components, std::int64_t from, std::int64_t to,
                       ReadContext& context) {
  std::unordered_map<std::string, std::set<std::int64_t>> replaced;
  std::vector<ICalComponent*> unique;
  for (ICalComponent* component : components) {
    const gchar* uid = i_cal_component_get_uid(component);
    const auto id = recurrence_id_ms(component, context);
    if (uid && id && !replaced[uid].insert(*id).second) continue;  // listed and asked for: read once
    unique.push_back(component);
  }
  for (ICalComponent* component : unique) {
    if (i_cal_component_isa(component) != I_CAL_VEVENT_COMPONENT) continue;
    const std::set<std::int64_t>* replaced_ids = nullptr;
    const gchar* uid = i_cal_component_get_uid(component);
    if (uid && !recurrence_id_ms(component, context))
      if (auto found_ids = replaced.find(uid); found_ids != replaced.end()) replaced_ids = &found_ids->second;
    expand(component, from, to, replaced_ids, context);
  }
}

std::set<std::string> own_addresses(ESourceRegistry* registry, ECalClient* client, CallWatch& watch) {
  std::set<std::string> out;
  gchar* address = nullptr;
  const CallWatch::Call call(watch);
  if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address,
                                         call.get(), nullptr) &&
      !blank(address))
    out.insert(address_of(address));
  g_free(address);
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* item = identities; item; item = item->next) {
    auto* extension = static_cast<ESourceMailIdentity*>(
        e_source_get_extension(static_cast<ESource*>(item->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    if (const std::string mail = owned_text(e_source_mail_identity_dup_address(extension)); !blank(mail.c_str()))
      out.insert(address_of(mail));
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

}  // namespace

bool service_present() {
  std::string ignored;
  Owned<GDBusConnection> bus(session_bus(ignored));
  if (!bus) return false;
  for (const char* name : {kSourcesService, kCalendarService}) {
    if (!name_listed(bus.get(), "ListNames", name) && !name_listed(bus.get(), "ListActivatableNames", name))
      return false;
  }
  return true;
}

namespace {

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

// The file in which the service keeps a calendar of this computer, when it keeps it in one.
std::optional<std::filesystem::path> calendar_file(ESource* source) {
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND)) {
    auto* local =
        static_cast<ESourceLocal*>(e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
    if (GFile* custom = e_source_local_dup_custom_file(local)) {
      gchar* path = g_file_get_path(custom);
      g_object_unref(custom);
      if (!path) return std::nullopt;
      std::filesystem::path out(path);
      g_free(path);
      return out;
    }
  }
  const gchar* uid = e_source_get_uid(source);
  if (!uid) return std::nullopt;
  return std::filesystem::path(e_get_user_data_dir()) / "calendar" / uid / "calendar.ics";
}

CalendarOutcome read_with(ESourceRegistry* registry, ESource* source, Owned<ECalClient> client,
                          std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms, CallWatch& watch) {
  CalendarOutcome out;
  // A calendar kept on this computer is the user's own, never a shared or subscribed one: it is read
  // whatever the service says of changes. The service now and then says a calendar it opened moments
  // after the calendar was made accepts none, and keeps saying so while it runs.
  const bool own_file = backend_name(source) == "local";
  // Whether the calendar accepts changes is a property the client learns from the service's notices,
  // which may come after the answer to its open and, on a thread that runs no main context, are not
  // applied at all: a connection made while the service was still opening the calendar read as read-only,
  // and the calendar as empty, on every read. While the client says read-only, the service is asked.
  if (!own_file && e_client_is_readonly(E_CLIENT(client.get()))) {
    ErrorHolder error;
    const CallWatch::Call call(watch);
    if (!e_client_retrieve_properties_sync(E_CLIENT(client.get()), call.get(), &error.error)) {
      out.timed_out = call.timed_out();
      if (!out.timed_out)
        out.error = StoreError{Problem::unavailable, "read the calendar's properties: " + error.text()};
      return out;
    }
  }
  out.answered = true;
  out.read_only = !own_file && e_client_is_readonly(E_CLIENT(client.get()));
  // A calendar file of this computer is counted before anything of it is listed.
  if (!out.read_only && own_file) {
    if (const auto file = calendar_file(source)) {
      const auto repeating = count_repeating_events(*file, kMostRepeatingEvents + 1);
      if (repeating && *repeating > kMostRepeatingEvents) {
        out.too_large = true;
        out.client = std::move(client);
        return out;
      }
    }
  }
  if (!out.read_only) {
    ReadContext context;
    context.client = client.get();
    context.watch = &watch;
    context.calendar_uid = e_source_get_uid(source);
    context.own_addresses = own_addresses(registry, client.get(), watch);
    context.default_zone = e_cal_client_get_default_timezone(client.get());
    context.now_ms = now_ms;
    auto read = read_calendar(context, from_ms, to_ms);
    out.timed_out = context.timed_out;
    if (!read) {
      out.answered = false;
      if (!context.timed_out) out.error = read.error();
      return out;
    }
    out.events = std::move(*read);
    out.too_large = context.too_large;
  }
  out.client = std::move(client);
  return out;
}

// `kept` is the connection of the calendar's last read, if it read it: connecting costs the service and
// this process a dozen calls, a regular check of a connected calendar only its two queries. A kept
// connection that fails (the service restarted, the calendar went away) is replaced by a new one at once.
CalendarOutcome read_one_calendar(ESourceRegistry* registry, ESource* source, Owned<ECalClient> kept,
                                  std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                  std::stop_token stop) {
  CallWatch watch(kAnswerLimit);
  const std::stop_callback give_up(stop, [&watch] { watch.cancel_all(); });
  if (kept) {
    CalendarOutcome out = read_with(registry, source, std::move(kept), from_ms, to_ms, now_ms, watch);
    if (!out.error || stop.stop_requested()) return out;
  }
  auto client = connect_calendar(source, watch);
  if (!client) {
    CalendarOutcome out;
    out.timed_out = client.error().timed_out;
    if (!out.timed_out) out.error = client.error().error;
    return out;
  }
  return read_with(registry, source, std::move(*client), from_ms, to_ms, now_ms, watch);
}

// Each calendar is read on a thread of its own, with its own limits: one the service is slow for (a
// series it spins on, a file it takes long to open) does not hold the others, which are listed at once,
// nor the read itself past kGatherWait. The slow one's answer is taken by the next read (the caller is
// told when it came); meanwhile its last events stay and the read says it is waited for, and past
// kCallLimit that the service did not answer in time for it. Only one read of a calendar is asked at a
// time, and one given up (kAnswerLimit) is asked again only after a pause that grows while it keeps not
// answering, so that a service spinning on it is not asked again and again.
constexpr auto kGatherWait = std::chrono::seconds(1);
constexpr auto kFirstPause = std::chrono::seconds(60);
constexpr auto kLongestPause = std::chrono::minutes(15);

class CalendarReaders {
 public:
  CalendarReaders() { CallWatch::keep_timer(); }
  ~CalendarReaders() {
    std::vector<base::NamedThread*> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& [uid, entry] : entries_)
        if (entry.thread) threads.push_back(entry.thread.get());
    }
    for (base::NamedThread* thread : threads) thread->request_stop();
    for (base::NamedThread* thread : threads) thread->join();
    for (auto& [uid, entry] : entries_)
      if (entry.request) entry.request->release();
  }

  std::expected<Reading, StoreError> read(Registry& registry, std::int64_t from_ms, std::int64_t to_ms,
                                          std::int64_t now_ms, std::function<void()> answered_later) {
    // The connections of calendars no longer listed, closed once the lock is let go.
    std::vector<Owned<ECalClient>> dropped;
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> uids;
    for (const Owned<ESource>& source : registry.calendars) {
      const std::string uid = e_source_get_uid(source.get());
      uids.push_back(uid);
      Entry& entry = entries_[uid];
      entry.name = calendar_name(source.get());
      entry.answered_later = answered_later;
      if (entry.running || now < entry.ask_again_at) continue;
      entry.running = true;
      entry.awaited = false;
      entry.started_at = now;
      entry.request = Request{static_cast<ESourceRegistry*>(g_object_ref(registry.registry.get())),
                              static_cast<ESource*>(g_object_ref(source.get())),
                              entry.client.release(),
                              from_ms,
                              to_ms,
                              now_ms};
      // The calendar's own thread, started with its first read and kept for the next ones.
      if (!entry.thread)
        entry.thread = std::make_unique<base::NamedThread>(
            "calendar-read", [this, uid](std::stop_token stop) { serve(uid, std::move(stop)); });
    }
    asked_.notify_all();
    for (auto& [uid, entry] : entries_)
      if (entry.client && std::find(uids.begin(), uids.end(), uid) == uids.end())
        dropped.push_back(std::move(entry.client));
    const auto all_done = [&] {
      return std::none_of(uids.begin(), uids.end(),
                          [&](const std::string& uid) { return entries_[uid].running; });
    };
    finished_.wait_until(lock, now + kGatherWait, all_done);

    Reading reading;
    bool answered = false;
    std::optional<std::string> waiting;
    for (const std::string& uid : uids) {
      Entry& entry = entries_[uid];
      if (entry.running) {
        entry.awaited = true;
        if (std::chrono::steady_clock::now() - entry.started_at >= kCallLimit) {
          if (!reading.not_answered)
            reading.not_answered =
                "the desktop calendar service did not answer in time for the calendar \u201c" + entry.name +
                "\u201d";
        } else if (!waiting)
          waiting = "waiting for the desktop calendar service to answer for the calendar \u201c" +
                    entry.name + "\u201d";
      } else if (entry.outcome) {
        if (entry.outcome->error) return std::unexpected(*entry.outcome->error);
        if (entry.outcome->answered) answered = true;
        if (entry.outcome->too_large && !reading.too_large) reading.too_large = entry.name;
        if (entry.outcome->timed_out && !reading.not_answered)
          reading.not_answered =
              "the desktop calendar service did not answer in time for the calendar \u201c" + entry.name +
              "\u201d";
      }
      for (const Event& event : entry.events) reading.events.push_back(event);
    }
    // A calendar that did not answer in time is named before one still waited for.
    if (!reading.not_answered) reading.not_answered = waiting;
    // No calendar answered: nothing read is no calendar without meetings.
    if (!answered && reading.not_answered)
      return std::unexpected(StoreError{Problem::unavailable, *reading.not_answered});
    return reading;
  }

 private:
  // One read asked of a calendar's thread, with the references it holds until it is read.
  struct Request {
    ESourceRegistry* registry;
    ESource* source;
    ECalClient* kept;
    std::int64_t from_ms, to_ms, now_ms;
    void release() const {
      if (kept) g_object_unref(kept);
      g_object_unref(source);
      g_object_unref(registry);
    }
  };

  struct Entry {
    std::string name;
    std::unique_ptr<base::NamedThread> thread;
    std::optional<Request> request;  // asked and not yet taken by the thread
    bool running = false;
    bool awaited = false;  // a read went on without it: its answer is announced
    std::optional<CalendarOutcome> outcome;
    std::vector<Event> events;  // the last ones read
    std::chrono::steady_clock::time_point ask_again_at{};
    std::chrono::steady_clock::time_point started_at{};
    std::chrono::seconds pause{0};
    bool read_only = false;  // the last answer said it accepts no changes
    std::function<void()> answered_later;
    Owned<ECalClient> client;  // the connection of its last good read, while no read is running
  };

  // A calendar's thread: asleep until a read is asked of it, or it is stopped.
  void serve(const std::string& uid, std::stop_token stop) {
    for (;;) {
      std::optional<Request> request;
      {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_.at(uid);
        asked_.wait(lock, stop, [&] { return entry.request.has_value(); });
        if (stop.stop_requested()) return;
        request.swap(entry.request);
      }
      CalendarOutcome outcome = read_one_calendar(request->registry, request->source,
                                                  Owned<ECalClient>(std::exchange(request->kept, nullptr)),
                                                  request->from_ms, request->to_ms, request->now_ms, stop);
      request->release();
      finish(uid, std::move(outcome));
    }
  }

  void finish(const std::string& uid, CalendarOutcome outcome) {
    std::function<void()> announce;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(uid);
      if (found == entries_.end()) return;
      Entry& entry = found->second;
      entry.running = false;
      entry.client = std::move(outcome.client);
      if (outcome.answered) entry.events = outcome.events;
      // A calendar left out for accepting no changes is said once, and again when that changes: a
      // person missing its meetings can tell why from the log.
      if (outcome.answered && outcome.read_only != entry.read_only) {
        entry.read_only = outcome.read_only;
        fmt::print(stderr, "[corvalune] the desktop calendar \u201c{}\u201d {}\n", entry.name,
                   entry.read_only ? "accepts no changes: its meetings are not read"
                                   : "accepts changes again: its meetings are read");
      }
      // A calendar too large to read stays so until it changes a great deal: it is not listed at every check.
      if (outcome.timed_out || outcome.too_large) {
        entry.pause = std::min<std::chrono::seconds>(
            kLongestPause, entry.pause.count() == 0 ? std::chrono::seconds(kFirstPause) : entry.pause * 2);
        entry.ask_again_at = std::chrono::steady_clock::now() + entry.pause;
      } else {
        entry.pause = std::chrono::seconds(0);
        entry.ask_again_at = {};
      }
      entry.outcome = std::move(outcome);
      if (entry.awaited) announce = entry.answered_later;
    }
    finished_.notify_all();
    if (announce) announce();
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::condition_variable_any asked_;
  // Entries stay for the process's life once made (a calendar no longer listed keeps its sleeping thread),
  // so each thread's entry stays where it is.
  std::map<std::string, Entry> entries_;
};

// Threads left to end on their own (within their calls' limits); joined at the process's exit.
class Lingering {
 public:
  Lingering() { CallWatch::keep_timer(); }
  ~Lingering() {
    std::vector<std::unique_ptr<base::NamedThread>> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();
  }
  void keep(std::unique_ptr<base::NamedThread> thread) {
    std::vector<std::unique_ptr<base::NamedThread>> done;
    std::lock_guard lock(mutex_);
    for (auto& held : threads_)
      if (held->finished()) done.push_back(std::move(held));
    std::erase(threads_, nullptr);
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<base::NamedThread>> threads_;
};

Lingering& lingering() {
  static Lingering instance;
  return instance;
}

CalendarReaders& readers() {
  static CalendarReaders instance;
  return instance;
}

}  // namespace

std::optional<StoreError> check_access() {
  CallWatch watch;
  auto registry = open_registry(watch);
  if (!registry) return registry.error();
  // The factory must answer for a calendar, not only the list of sources. The calendars are asked at
  // once, each on its own thread: the first that answers grants access, and one that does not answer in
  // time leaves the others to show it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending = 0;
    bool granted = false;
    std::optional<StoreError> failure;  // an error other than a late answer
    std::optional<StoreError> late;     // a calendar that did not answer in time
  };
  auto shared = std::make_shared<Shared>();
  shared->pending = registry->calendars.size();
  std::vector<std::unique_ptr<base::NamedThread>> threads;
  for (const Owned<ESource>& source : registry->calendars) {
    auto* held = static_cast<ESource*>(g_object_ref(source.get()));
    threads.push_back(std::make_unique<base::NamedThread>("calendar-check", [shared, held](std::stop_token) {
      CallWatch own_watch;
      auto client = connect_calendar(held, own_watch);
      g_object_unref(held);
      {
        std::lock_guard lock(shared->mutex);
        --shared->pending;
        if (client)
          shared->granted = true;
        else if (!client.error().timed_out && !shared->failure)
          shared->failure = client.error().error;
        else if (client.error().timed_out && !shared->late)
          shared->late = client.error().error;
      }
      shared->changed.notify_all();
    }));
  }
  std::optional<StoreError> problem;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->granted || shared->pending == 0; });
    if (!shared->granted) problem = shared->failure ? shared->failure : shared->late;
  }
  // The calendars still connecting are left to finish on their own: their threads end within their limits.
  for (auto& thread : threads)
    if (!thread->finished()) lingering().keep(std::move(thread));
  return problem;
}

std::expected<Reading, StoreError> read_events(std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                               std::function<void()> answered_later) {
  CallWatch watch;
  auto registry = open_registry(watch);
  if (!registry) return std::unexpected(registry.error());
  return readers().read(*registry, from_ms, to_ms, now_ms, std::move(answered_later));
}

std::vector<Event> read_calendar_text(std::string_view text, std::int64_t from_ms, std::int64_t to_ms,
                                      std::int64_t now_ms) {
  const std::string copy(text);
  Owned<ICalComponent> root(i_cal_component_new_from_string(copy.c_str()));
  if (!root) return {};
  // The library attaches a text's own zones to its times as they are read: one it could not convert with
  // is taken out first, and its times are read as the calendar's read times without a known zone.
  std::vector<Owned<ICalComponent>> unusable;
  for (ICalComponent* zone = i_cal_component_get_first_component(root.get(), I_CAL_VTIMEZONE_COMPONENT); zone;
       zone = i_cal_component_get_next_component(root.get(), I_CAL_VTIMEZONE_COMPONENT)) {
    Owned<ICalComponent> held_zone(zone);
    Owned<ICalTimezone> as_zone(i_cal_timezone_new());
    if (!i_cal_timezone_set_component(as_zone.get(), i_cal_component_clone(zone)) ||
        !yearly_observances(as_zone.get()))
      unusable.push_back(std::move(held_zone));
  }
  for (const auto& zone : unusable) i_cal_component_remove_component(root.get(), zone.get());
  std::vector<ICalComponent*> components;
  std::vector<Owned<ICalComponent>> held;
  if (i_cal_component_isa(root.get()) == I_CAL_VEVENT_COMPONENT) {
    components.push_back(root.get());
  } else {
    for (ICalComponent* event = i_cal_component_get_first_component(root.get(), I_CAL_VEVENT_COMPONENT); event;
         event = i_cal_component_get_next_component(root.get(), I_CAL_VEVENT_COMPONENT)) {
      held.emplace_back(event);
      components.push_back(event);
    }
  }
  std::vector<Event> found;
  ReadContext context;
  context.calendar_uid = "text";
  context.vcalendar = root.get();
  context.default_zone = i_cal_timezone_get_utc_timezone();
  context.now_ms = now_ms;
  context.events = &found;
  expand_components(components, from_ms / 1000, (to_ms + 999) / 1000, context);
  std::stable_sort(found.begin(), found.end(),
                   [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });
  return found;
}

// The watcher's GLib objects live on its own thread, whose main context receives their signals; only that
// thread touches them. The caller's thread waits for `started` and later asks the thread to stop.
struct ChangeWatcher::Impl {
  std::function<void()> changed;
  // Set once by the watcher thread: how its start went (a problem, or none).
  std::promise<std::optional<StoreError>> started;
  std::unique_ptr<base::NamedThread> thread;

  // The watcher thread's own.
  Owned<GDBusConnection> bus;
  guint subscription = 0;
  Owned<ESourceRegistry> registry;
  std::vector<Owned<ECalClient>> clients;
  std::vector<Owned<ECalClientView>> views;
  GSource* rebuild = nullptr;
  // The calendars' connections and views of the current round are asked for without waiting for them
  // (one the service is slow for is watched once it answers); a rebuild or the end cancels them.
  Owned<GCancellable> round;
  // A calendar whose watch could not be set up: the next read starts a new watcher.
  std::atomic<bool> failed{false};

  void run(std::stop_token stop);
  std::optional<StoreError> watch();
  bool watch_calendars();
  void unwatch_calendars();
  void schedule_rebuild();
  void watch_view(Owned<ECalClient> client, Owned<ECalClientView> view);
};

namespace {

void on_objects(ECalClientView*, gpointer, gpointer data) {
  static_cast<ChangeWatcher::Impl*>(data)->changed();
}

// The service starts a view after answering its start, reading what the calendar holds first, and drops
// the additions made meanwhile rather than announcing them (only changes are asked for). The view
// reports every change once it says it is complete: a read then covers the ones made before.
void on_complete(ECalClientView*, const GError*, gpointer data) {
  static_cast<ChangeWatcher::Impl*>(data)->changed();
}

// Any signal of the sources service (a source added, removed, enabled, disabled or edited) may change
// the set of calendars. The service is subscribed to on the bus directly: its signals then arrive on the
// watcher's context whatever the calendar library does with its own registry objects.
void on_sources_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  auto* impl = static_cast<ChangeWatcher::Impl*>(data);
  impl->changed();
  impl->schedule_rebuild();
}

gboolean rebuild_now(gpointer data) {
  auto* impl = static_cast<ChangeWatcher::Impl*>(data);
  g_source_unref(impl->rebuild);
  impl->rebuild = nullptr;
  impl->unwatch_calendars();
  (void)impl->watch_calendars();
  // A change made while the calendars were not watched would go unnoticed: one more read covers it.
  impl->changed();
  return G_SOURCE_REMOVE;
}

}  // namespace

void ChangeWatcher::Impl::schedule_rebuild() {
  if (rebuild) return;
  rebuild = g_idle_source_new();
  g_source_set_callback(rebuild, rebuild_now, this, nullptr);
  g_source_attach(rebuild, g_main_context_get_thread_default());
}

namespace {

// One calendar's watch being set up: the round it belongs to (cancelled once the watcher rebuilds or
// ends, and then the watcher is not touched) and its client once connected.
struct PendingWatch {
  ChangeWatcher::Impl* impl;
  Owned<GCancellable> round;
  Owned<ECalClient> client;
};

void on_view(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingWatch> pending(static_cast<PendingWatch*>(data));
  ECalClientView* raw = nullptr;
  ErrorHolder error;
  const bool viewed = e_cal_client_get_view_finish(pending->client.get(), result, &raw, &error.error) && raw;
  Owned<ECalClientView> view(raw);
  if (g_cancellable_is_cancelled(pending->round.get())) return;
  if (!viewed) {
    pending->impl->failed = true;
    return;
  }
  pending->impl->watch_view(std::move(pending->client), std::move(view));
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingWatch> pending(static_cast<PendingWatch*>(data));
  ErrorHolder error;
  EClient* client = e_cal_client_connect_finish(result, &error.error);
  if (client) pending->client.reset(E_CAL_CLIENT(client));
  if (g_cancellable_is_cancelled(pending->round.get())) return;
  if (!client) {
    pending->impl->failed = true;
    return;
  }
  ECalClient* asked = pending->client.get();
  GCancellable* round = pending->round.get();
  e_cal_client_get_view(asked, "#t", round, on_view, pending.release());
}

}  // namespace

void ChangeWatcher::Impl::watch_view(Owned<ECalClient> client, Owned<ECalClientView> view) {
  // Only changes matter: the objects already there are not announced.
  e_cal_client_view_set_flags(view.get(), E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
  for (const char* signal : {"objects-added", "objects-modified", "objects-removed"})
    g_signal_connect(view.get(), signal, G_CALLBACK(on_objects), this);
  g_signal_connect(view.get(), "complete", G_CALLBACK(on_complete), this);
  ErrorHolder start_error;
  e_cal_client_view_start(view.get(), &start_error.error);
  if (start_error.error) {
    g_signal_handlers_disconnect_by_data(view.get(), this);
    failed = true;
    return;
  }
  clients.push_back(std::move(client));
  views.push_back(std::move(view));
}

// Each calendar's watch is asked for, and set up as its calendar answers; one that cannot be connected or
// watched is left out (the regular reads still see it) and marks the watcher failed. False when the
// calendars cannot be listed.
bool ChangeWatcher::Impl::watch_calendars() {
  CallWatch watch;
  // A fresh registry lists the calendars as they are now.
  {
    const CallWatch::Call call(watch);
    registry.reset(e_source_registry_new_sync(call.get(), nullptr));
  }
  if (!registry) return false;
  round.reset(g_cancellable_new());
  GList* enabled = e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = enabled; item; item = item->next) {
    auto* source = static_cast<ESource*>(item->data);
    if (!readable_kind(source)) continue;
    auto* pending = new PendingWatch{this, Owned<GCancellable>(G_CANCELLABLE(g_object_ref(round.get()))), {}};
    e_cal_client_connect(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, round.get(),
                         on_connected, pending);
  }
  g_list_free_full(enabled, g_object_unref);
  return true;
}

void ChangeWatcher::Impl::unwatch_calendars() {
  if (round) g_cancellable_cancel(round.get());
  round.reset();
  for (auto& view : views) {
    g_signal_handlers_disconnect_by_data(view.get(), this);
    e_cal_client_view_stop(view.get(), nullptr);
  }
  views.clear();
  clients.clear();
}

std::optional<StoreError> ChangeWatcher::Impl::watch() {
  std::string bus_error;
  bus.reset(session_bus(bus_error));
  if (!bus) return StoreError{Problem::unavailable, "no session bus: " + bus_error};
  subscription =
      g_dbus_connection_signal_subscribe(bus.get(), kSourcesService, nullptr, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_sources_signal, this, nullptr);
  // Calendars that cannot be listed fail the start, so that the next read tries again.
  if (!watch_calendars()) return StoreError{Problem::unavailable, "the calendars cannot be watched"};
  return std::nullopt;
}

void ChangeWatcher::Impl::run(std::stop_token stop) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<StoreError> problem = watch();
  started.set_value(problem);
  if (!problem) {
    std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
    while (!stop.stop_requested()) g_main_context_iteration(context, TRUE);
  }
  if (rebuild) {
    g_source_destroy(rebuild);
    g_source_unref(rebuild);
    rebuild = nullptr;
  }
  unwatch_calendars();
  if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  registry.reset();
  bus.reset();
  // Let the library finish what the objects above left queued on this context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

std::expected<std::unique_ptr<ChangeWatcher>, StoreError> ChangeWatcher::start(
    std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
  impl->changed = std::move(changed);
  Impl* raw = impl.get();
  auto started = impl->started.get_future();
  impl->thread =
      std::make_unique<base::NamedThread>("calendar-watch", [raw](std::stop_token stop) { raw->run(stop); });
  const std::optional<StoreError> failure = started.get();
  std::unique_ptr<ChangeWatcher> watcher(new ChangeWatcher(std::move(impl)));
  if (failure) return std::unexpected(*failure);
  return watcher;
}

ChangeWatcher::ChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool ChangeWatcher::failed() const {
  return impl_->failed.load();
}

ChangeWatcher::~ChangeWatcher() {
  impl_->thread->request_stop();
  impl_->thread->join();
}

}  // namespace corvalune::platform::calendar_store
