#pragma once
// How many repeating events a calendar file holds, counted as its text streams by: a calendar the
// service keeps in a file of this computer can be found too large to read before any of it is asked for.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace corvalune::platform::calendar_store {

// The events of the iCalendar file at `path` that repeat (an RRULE or RDATE line), counted up to
// `enough` (the count stops there); none when the file cannot be read.
std::optional<std::size_t> count_repeating_events(const std::filesystem::path& path, std::size_t enough);

}  // namespace corvalune::platform::calendar_store
