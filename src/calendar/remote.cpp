#include "calendar/remote.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace corvalune::calendar {
namespace {

constexpr std::string_view kUserAgent = "Corvalune/0.1";

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

unsigned days_in_month(int year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads "YYYY-MM-DD?HH:MM:SS[.fraction]" from the start of `text`; the position after it.
std::optional<std::size_t> read_date_time(std::string_view text, bool any_separator, std::int64_t& ms) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day))
    return std::nullopt;
  const char separator = text[10];
  if (separator != 'T' && !(any_separator && (separator == 't' || separator == ' '))) return std::nullopt;
  if (!read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
      text[16] != ':' || !read_digits(text, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  int millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    int taken = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (taken < 3) {
        millis = millis * 10 + (text[at] - '0');
        ++taken;
      }
      ++at;
    }
    if (at == first) return std::nullopt;
    while (taken < 3) {
      millis *= 10;
      ++taken;
    }
  }
  const std::int64_t days =
      base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  ms = ((days * 24 + hour) * 60 + minute) * 60'000LL + std::min(second, 59) * 1000LL + millis;
  return at;
}

}  // namespace

Result<base::http::Response> send_request(const Remote& remote, base::http::Request request, std::size_t cap) {
  request.total_timeout = std::chrono::seconds(15);
  request.connect_timeout = std::chrono::seconds(15);
  request.max_redirects = 0;
  request.max_body_bytes = cap + 1;
  if (remote.endpoints.ca_file) request.ca_file = remote.endpoints.ca_file->string();
  request.headers.push_back(fmt::format("User-Agent: {}", kUserAgent));
  return base::http::send(request);
}

bool over_cap(const base::http::Response& response, std::size_t cap) {
  if (auto declared = response.header("Content-Length")) {
    const std::string_view text = base::trim(*declared);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
      const unsigned long long length = std::strtoull(std::string(text).c_str(), nullptr, 10);
      if (length > cap) return true;
    }
  }
  return response.over_cap || response.body.size() > cap;
}

std::string http_status_text(int status) {
  const std::string_view reason = base::http::standard_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t rest = seconds - days * 86400;
  // Civil date from days (inverse of days_from_civil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  year += month <= 2;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600, rest / 60 % 60,
                     rest % 60);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::int64_t ms = 0;
  auto at = read_date_time(text, true, ms);
  if (!at) return std::nullopt;
  const std::string_view zone = text.substr(*at);
  if (zone == "Z" || zone == "z") return ms;
  int hours = 0, minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !read_digits(zone, 1, 2, hours) ||
      zone[3] != ':' || !read_digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59)
    return std::nullopt;
  const std::int64_t offset = (hours * 60LL + minutes) * 60'000LL;
  return zone[0] == '+' ? ms - offset : ms + offset;
}

std::optional<std::int64_t> parse_naive_utc_ms(std::string_view text) {
  std::int64_t ms = 0;
  auto at = read_date_time(text, false, ms);
  if (!at || *at != text.size()) return std::nullopt;
  return ms;
}

std::string decode_error_text(std::string_view error) {
  return fmt::format("decode response: {}", error);
}

}  // namespace corvalune::calendar
