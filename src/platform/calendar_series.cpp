#include "platform/calendar_series.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/day_limited_rule.h"

namespace corvalune::platform::calendar_store {
namespace {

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

}  // namespace

bool occurs_in_window(ICalComponent* component, ReadContext& context, std::int64_t from_s, std::int64_t to_s) {
  SeriesExpansion series(component, context, to_s);
  return series.prepare() && series.occurs_in(from_s, to_s);
}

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

}  // namespace corvalune::platform::calendar_store
