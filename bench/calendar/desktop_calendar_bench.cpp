// The desktop calendar read against the real calendar service on a private session bus, as the calendar
// slot reads it (12 hours back, 14 days ahead): once with one meeting, then with an event repeating every
// minute without end begun a year ago beside it, then with one repeating every second, then with rules
// repeating every second or minute on days that never or seldom come. Prints, for each,
// the wall time and processor time of the first read and of a later one, the occurrences read, and the
// process's resident memory after the reads.
//
// Goal: an endless series costs about what the meeting alone does: well under a second per read, and no
// memory that grows with the series.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sys/resource.h>

#include "calendar_store/fixture_calendar.h"
#include "calendar_store/private_bus.h"
#include "platform/calendar_store.h"

namespace {

using namespace corvalune;
namespace store = platform::calendar_store;

double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS of this process, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::string timed(const std::string& uid, const std::string& title, std::int64_t start, std::int64_t end,
                  const std::string& extra) {
  return "UID:" + uid + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + testing::ical_utc(start) +
         "\r\nDTEND:" + testing::ical_utc(end) + "\r\n" + extra;
}

void read_twice(const char* label) {
  const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  for (const char* which : {"first read", "later read"}) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = processor_seconds();
    auto events = store::read_events(now_ms - 43'200'000, now_ms + 1'209'600'000, now_ms);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    if (!events) {
      fmt::print("{:<28} {:<10} failed: {}\n", label, which, events.error().message());
      return;
    }
    fmt::print("{:<28} {:<10} {:8.3f} s wall {:8.3f} s cpu {:6} occurrences {:8.1f} MiB resident\n", label,
               which, wall_s, processor_seconds() - cpu, events->events.size(), resident_mib());
  }
}

}  // namespace

int main() {
  testing::PrivateBus bus;
  if (bus.error()) {
    fmt::print("not run: the desktop calendar service cannot start here: {}\n", *bus.error());
    return 1;
  }
  testing::FixtureCalendars calendars;
  if (!calendars.error().empty() || !calendars.disable_builtin()) {
    fmt::print("not run: {}\n", calendars.error());
    return 1;
  }
  const std::string work = calendars.create("Work");
  if (work.empty()) {
    fmt::print("not run: {}\n", calendars.error());
    return 1;
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) / 60 * 60;
  const std::string link = "LOCATION:https://zoom.us/j/1\r\n";
  const auto add = [&](const std::string& body) {
    if (!calendars.add_event(work, body)) fmt::print("could not add an event: {}\n", calendars.error());
  };
  add(timed("review", "Review", now + 3600, now + 7200, link));
  read_twice("one meeting");
  add(timed("minutely", "Every minute", now - 365 * 86400, now - 365 * 86400 + 60,
            "RRULE:FREQ=MINUTELY\r\n" + link));
  read_twice("and every minute, no end");
  add(timed("secondly", "Every second", now - 2 * 86400, now - 2 * 86400 + 1,
            "RRULE:FREQ=SECONDLY\r\n" + link));
  read_twice("and every second, no end");
  // Rules that repeat every second or minute on days that never come (the 30th of February) or come
  // once in four years: the library alone searches them a second or a minute at a time.
  add(timed("never-seconds", "Never (seconds)", now - 86400, now - 86400 + 1,
            "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n" + link));
  read_twice("and Feb 30 every second");
  add(timed("never-minutes", "Never (minutes)", now - 86400, now - 86400 + 60,
            "RRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n" + link));
  read_twice("and Feb 30 every minute");
  add(timed("leap-seconds", "Leap day (seconds)", now - 86400, now - 86400 + 1,
            "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=9\r\n" + link));
  read_twice("and Feb 29 every second");
  return 0;
}
