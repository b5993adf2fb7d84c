#pragma once
// Reading and writing the date-times that services, files and peers send: "YYYY-MM-DD", a date-time without
// a zone, and RFC 3339 with its zone. Every reader checks the calendar (no February 30) and takes a leap
// second ":60" as ":59", so one instant never reads as the next minute.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::base {

struct DateTimeText {
  std::int64_t unix_seconds = 0;  // whole seconds since the epoch (UTC once a zone has been applied)
  std::int32_t nanos = 0;         // the fraction, in nanoseconds; digits past the ninth are ignored
  std::size_t end = 0;            // where what was read ends in the text

  // The instant in milliseconds, the fraction cut (not rounded) to whole milliseconds.
  std::int64_t unix_millis() const { return unix_seconds * 1000 + nanos / 1'000'000; }
};

// "YYYY-MM-DD" making up the whole text, as days since 1970-01-01.
std::optional<std::int64_t> parse_date(std::string_view text);

// "YYYY-MM-DD?HH:MM:SS[.fraction]" at the start of `text`, with one of `separators` in place of "?"; the
// time is taken as written (no zone is read, none applied). `end` is where the fraction ends.
std::optional<DateTimeText> read_date_time(std::string_view text, std::string_view separators);

// The same making up the whole text (no zone, no trailing text).
std::optional<DateTimeText> parse_date_time(std::string_view text, std::string_view separators);

// RFC 3339 date-time making up the whole text, "YYYY-MM-DD?HH:MM:SS[.fraction](Z|±HH:MM)" with one of
// `separators` in place of "?" (RFC 3339 allows "T", "t" and, by its note, a space), as UTC.
std::optional<DateTimeText> parse_rfc3339(std::string_view text, std::string_view separators = "Tt");

// "YYYY-MM-DDTHH:MM:SSZ" for an instant, the milliseconds dropped (rounded down, also before the epoch).
std::string format_rfc3339_utc(std::int64_t unix_millis);

}  // namespace corvalune::base
