// A desktop calendar of 100,000 events (about 20 MB of iCalendar text, made here) read as the calendar
// slot reads it (12 hours back, 14 days ahead), against the real calendar service on a private session
// bus, in one of two shapes: single events every half hour over five and a half years around today, or
// as many weekly series. Prints the process's resident memory before, after each read and at the end,
// and what each read gave (its occurrences, or its refusal).
//
// Goal: the memory after the reads stays near where it began (only the window's meetings are kept), and a
// calendar too large to read is said to be so rather than waited for.
//
// Usage: bench_large_calendar [single|weekly]. Built with the sanitizers (the ci preset) the figures are
// inflated; a release build shows the application's own.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "calendar_store/fixture_calendar.h"
#include "calendar_store/private_bus.h"
#include "platform/calendar_store.h"

namespace {

using namespace corvalune;
namespace store = platform::calendar_store;

constexpr int kEvents = 100'000;

// VmRSS of this process, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::vector<std::string> events(bool weekly, std::int64_t now) {
  std::vector<std::string> bodies;
  bodies.reserve(kEvents);
  const std::int64_t first = now - static_cast<std::int64_t>(kEvents / 2) * 1800;
  for (int i = 0; i < kEvents; ++i) {
    const std::int64_t start =
        weekly ? now - 86'400 * 30 + (i % 10'080) * 60 : first + std::int64_t{i} * 1800;
    bodies.push_back(fmt::format(
        "UID:event-{0}@bench.example\r\nSUMMARY:Planning session number {0}\r\nDTSTART:{1}\r\nDTEND:{2}\r\n"
        "LOCATION:https://zoom.us/j/{0}\r\nDESCRIPTION:Agenda and notes for the planning session {0}.\r\n{3}",
        i, testing::ical_utc(start), testing::ical_utc(start + 1800), weekly ? "RRULE:FREQ=WEEKLY\r\n" : ""));
  }
  return bodies;
}

}  // namespace

int main(int argc, char** argv) {
  const bool weekly = argc > 1 && std::string_view(argv[1]) == "weekly";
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
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) / 60 * 60;
  fmt::print("{:<34} {:8.1f} MiB resident\n", "before", resident_mib());
  if (calendars.create_from_file("Large", events(weekly, now)).empty()) {
    fmt::print("not run: {}\n", calendars.error());
    return 1;
  }
  // What writing the file took is handed back, so the reads' own memory shows.
  malloc_trim(0);
  fmt::print("{:<34} {:8.1f} MiB resident\n", "calendar written", resident_mib());
  const std::int64_t now_ms = now * 1000;
  // A read that waits for a calendar the service is still opening says so: the next read takes it.
  for (int read = 1; read <= 12; ++read) {
    const auto wall = std::chrono::steady_clock::now();
    auto reading = store::read_events(now_ms - 43'200'000, now_ms + 1'209'600'000, now_ms);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::string said;
    if (!reading) {
      said = "failed: " + reading.error().message();
    } else {
      said = fmt::format("{} occurrences{}{}", reading->events.size(),
                         reading->too_large ? "; too large to read: " + *reading->too_large : std::string(),
                         reading->not_answered ? "; " + *reading->not_answered : std::string());
    }
    fmt::print("read {:<2} {:7.2f} s {:8.1f} MiB resident  {}\n", read, wall_s, resident_mib(), said);
    if (reading && !reading->not_answered) break;
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  fmt::print("{:<34} {:8.1f} MiB resident\n", "at the end", resident_mib());
  return 0;
}
