#pragma once
// Fixture calendars written through the calendar client library into the private bus's calendar store.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalune::testing {

class FixtureCalendars {
 public:
  // Connects to the store's registry; the reason in `error()` when the store cannot be reached.
  FixtureCalendars();
  ~FixtureCalendars();

  const std::string& error() const { return error_; }
  // Disables the store's own built-in calendar, so only fixture calendars are enabled.
  bool disable_builtin();
  // Creates an enabled local calendar; its UID, or empty on failure (see error()).
  std::string create(const std::string& name);
  // Creates an enabled local calendar whose file already holds these VEVENTs when the calendar service
  // first opens it: an event the service spins on when asked to add it reaches a calendar this way. No
  // client connects to it here; it is removed with the others.
  std::string create_from_file(const std::string& name, const std::vector<std::string>& vevent_bodies);
  // Adds one VEVENT (its text without BEGIN/END) to the calendar.
  bool add_event(const std::string& calendar_uid, const std::string& vevent_body);
  // Adds many VEVENTs in one request.
  bool add_events(const std::string& calendar_uid, const std::vector<std::string>& vevent_bodies);
  // Changes one occurrence of a recurring event: the body names the event's UID and RECURRENCE-ID.
  bool change_occurrence(const std::string& calendar_uid, const std::string& vevent_body);
  bool remove(const std::string& calendar_uid);
  // "DTSTART;TZID=<zone id>:<local time>" for a UTC instant in the named zone (the zone is added to the
  // calendar first).
  std::string zoned_start(const std::string& calendar_uid, const std::string& zone,
                          std::int64_t unix_seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// "YYYYMMDDTHHMMSSZ" of a Unix time.
std::string ical_utc(std::int64_t unix_seconds);
// "YYYYMMDD" of a Unix time (UTC).
std::string ical_date(std::int64_t unix_seconds);

}  // namespace corvalune::testing
