#pragma once
// The desktop's own calendar store (Evolution Data Server on the session bus): whether it is there,
// whether it lists a calendar we may read, and the events of those calendars in a time window, with
// recurring events expanded into their occurrences.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::platform::calendar_store {

struct Participant {
  std::optional<std::string> name;
  std::optional<std::string> url;  // as a rule a "mailto:" address
  bool is_current_user = false;
  std::uint8_t kind = 0;      // 0 person or unknown, 1 room, 2 resource, 3 group
  std::uint8_t response = 0;  // 0 unknown, 1 no response yet, 2 accepted, 3 declined, 4 tentative
};

// One occurrence of an event. Optional texts are present only when not blank, and kept untrimmed.
struct Event {
  std::string event_id;  // the calendar and the event's UID: the same for every occurrence
  std::string title;
  std::vector<Participant> attendees;
  std::optional<std::string> external_id;  // the iCalendar UID
  std::optional<std::string> url;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<Participant> organizer;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool all_day = false;
  bool cancelled = false;
};

enum class Problem {
  unavailable,   // no session bus, or the calendar services do not answer
  no_calendars,  // the store answers but lists no enabled calendar we may read
};
using StoreError = Error<Problem>;

// Whether the session bus answers and can start the calendar services; cheap, starts nothing.
bool service_present();

// Access: the calendar factory answers for at least one enabled, readable calendar that is listed.
std::optional<StoreError> check_access();

// Occurrences of one event read in one window, counted apart for those that end by the reading moment and
// those still ahead: an event repeating every minute (or second) with no end costs no more than this.
inline constexpr std::size_t kOccurrenceLimit = 200;

// The longest one call to the calendar services may take. Past it the call is given up: a calendar the
// service does not answer for is left out of a read (and a series, of its moved occurrences), and asked
// again only after a pause, so one event the service spins on neither hides the calendar's state nor is
// asked about again and again.
inline constexpr std::chrono::milliseconds kCallLimit{8000};

// How long a calendar's read waits for each answer. A read on its own thread holds nothing else up, so it
// waits far longer than a call's usual limit: a calendar the service takes long to open (it walks each
// series to its end first) is listed once it answers, rather than asked again and again, each time
// setting the service to work anew. The read says it did not answer in time from kCallLimit on.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::minutes(5);

// The most repeating events a calendar may hold to be read: each is listed whatever its dates (the
// service's own search would expand every one of them) and then asked about on its own, so a calendar of
// many more would fill this process's memory and never finish. One with more is left out and said to be
// too large, asked again only after a pause.
inline constexpr std::size_t kMostRepeatingEvents = 5'000;

struct Reading {
  std::vector<Event> events;
  // The first calendar left out because it holds more than kMostRepeatingEvents repeating events.
  std::optional<std::string> too_large;
  // Set when a calendar, or a series' moved occurrences, was left out because the service did not
  // answer in time, or when a calendar is still waited for; says which calendar.
  std::optional<std::string> not_answered;
};

// The occurrences in [from_ms, to_ms) of every enabled calendar that accepts changes and is neither a
// subscription nor the birthdays calendar, in calendar order, then time order; of one event at most
// kOccurrenceLimit that end by `now_ms` and kOccurrenceLimit after it (the earliest ones). Fails when
// no calendar answered. Each calendar is read on its own, within its own limits: one that has not
// answered within about a second is left to answer later (its last events stay listed, and the reading
// says it is waited for), and `answered_later` is called, on another thread, once it did.
std::expected<Reading, StoreError> read_events(std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                               std::function<void()> answered_later = {});

// The same reading over an iCalendar text (a VCALENDAR or a single VEVENT), its zones taken from its own
// VTIMEZONEs and a time without one read as UTC: how the events of a calendar become occurrences, without
// the calendar service (the fuzz tests read events so). Nothing for a text that is no iCalendar object.
std::vector<Event> read_calendar_text(std::string_view text, std::int64_t from_ms, std::int64_t to_ms,
                                      std::int64_t now_ms);

// Watches the calendars that read_events reads: an event added, changed or removed in one of them, or a
// calendar added, removed, enabled or disabled, calls `changed` on the watcher's own thread (which runs
// the calendar library's signals). Destruction stops the watching and joins that thread.
class ChangeWatcher {
 public:
  // Returns once every calendar's watch is asked for (without waiting for the calendars to answer: one
  // the service is slow for is watched once it does). A change made after it returns is reported: by its
  // own notice, or by the one each calendar gives when its watch is live (the service sets it up after
  // answering, and a change made before then is only covered by that notice).
  static std::expected<std::unique_ptr<ChangeWatcher>, StoreError> start(std::function<void()> changed);
  // Whether a calendar's watch could not be set up (a new watcher tries again).
  bool failed() const;
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  struct Impl;

 private:
  explicit ChangeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalune::platform::calendar_store
