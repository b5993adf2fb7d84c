// The desktop calendar's events, as a calendar program or a subscription stores them: the input is an
// iCalendar text read over a fourteen-day window the way a calendar's events are read, recurring ones
// expanded here (the walk of rules that repeat within only some days included). Every occurrence overlaps
// the window and ends no earlier than it starts; they come in time order; an event gives at most the
// occurrence limit ended by the reading moment and the limit after it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/calendar_store.h"

namespace fuzz_desktop_calendar {
namespace cs = corvalune::platform::calendar_store;
}  // namespace fuzz_desktop_calendar

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_desktop_calendar;
  // Past this a text is all time spent in the library's parser.
  if (size > 16384) return 0;
  constexpr std::int64_t kFrom = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  constexpr std::int64_t kTo = kFrom + 14 * 86'400'000;
  constexpr std::int64_t kNow = kFrom + 5 * 86'400'000 + 3'600'000;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto events = cs::read_calendar_text(text, kFrom, kTo, kNow);
  // Each event's component names VEVENT at least once.
  std::size_t components = 0;
  for (std::size_t at = 0; at + 6 <= text.size(); ++at)
    if (corvalune::base::ascii_lower(text.substr(at, 6)) == "vevent") ++components;
  if (events.size() > 2 * cs::kOccurrenceLimit * components) __builtin_trap();
  std::int64_t previous = INT64_MIN;
  for (const cs::Event& event : events) {
    if (event.start_ms < previous || event.end_ms < event.start_ms) __builtin_trap();
    if (event.start_ms >= kTo || (event.end_ms <= kFrom && event.start_ms < kFrom)) __builtin_trap();
    previous = event.start_ms;
    for (const auto* text_value : {&event.external_id, &event.url, &event.location, &event.notes})
      if (*text_value && text_value->value().empty()) __builtin_trap();
  }
  return 0;
}
