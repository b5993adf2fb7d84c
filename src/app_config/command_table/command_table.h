#pragma once
// The command table's algorithms: each module declares its own rows (command::CommandInfo) beside its
// handlers; the application joins them at compile time into the one table (join_commands), from which
// the dispatcher's routing, the guard and the shell's permission table are derived. Nothing is added or
// removed at run time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>

#include "command/command_info.h"

namespace corvalune::app_config {

using command::CommandInfo;
using command::Execution;
using command::kDetectedMeetingReminderBit;
using command::kDictationBit;
using command::kFollowUpReminderBit;
using command::kMainWindowBit;
using command::kMeetingReminderBit;
using command::kRecordingStopReminderBit;
using command::kSync;
using command::kTask;
using command::Window;

struct WindowLabel {
  std::string_view label;
  Window bit;
};

// The six window labels, in the order the shell's capabilities list them.
inline constexpr std::array<WindowLabel, 6> kWindowLabels = {{
    {"main", kMainWindowBit},
    {"meeting-reminder", kMeetingReminderBit},
    {"detected-meeting-reminder", kDetectedMeetingReminderBit},
    {"recording-stop-reminder", kRecordingStopReminderBit},
    {"follow-up-reminder", kFollowUpReminderBit},
    {"dictation", kDictationBit},
}};

// Whether the window labelled exactly `label` may call `command`; unknown labels may call nothing.
bool window_may_call(const CommandInfo& command, std::string_view label);

// Shorter names first, then byte order: the key the router searches by.
constexpr bool route_before(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Position in `rows` of the command named exactly `name` (same length, same bytes; no prefix or
// case-insensitive matching), or nothing; `routes` holds the indices of `rows` in route_before order.
std::optional<std::size_t> find_command(std::span<const CommandInfo> rows,
                                        std::span<const std::uint16_t> routes, std::string_view name);

// A joined table: its rows, and their indices ordered by route_before.
template <std::size_t N>
struct CommandTable {
  static_assert(N <= std::numeric_limits<std::uint16_t>::max(), "routes index the rows with 16 bits");
  std::array<CommandInfo, N> rows{};
  std::array<std::uint16_t, N> routes{};

  constexpr bool names_are_unique() const {
    for (std::size_t i = 1; i < N; ++i) {
      if (rows[routes[i - 1]].name == rows[routes[i]].name) return false;
    }
    return true;
  }

  std::optional<std::size_t> index(std::string_view name) const { return find_command(rows, routes, name); }
};

// The number of rows in all of `lists`, each projected to its rows by `rows_of`.
template <class Lists, class Project>
constexpr std::size_t count_commands(const Lists& lists, Project rows_of) {
  std::size_t count = 0;
  for (const auto& list : lists) count += std::span<const CommandInfo>(std::invoke(rows_of, list)).size();
  return count;
}

// The rows of `lists`, one list after another in their order, and their routes; N is
// count_commands(lists, rows_of). Meant for compile time, where a name given twice can be refused with
// names_are_unique().
template <std::size_t N, class Lists, class Project>
constexpr CommandTable<N> join_commands(const Lists& lists, Project rows_of) {
  CommandTable<N> table;
  std::size_t next = 0;
  for (const auto& list : lists) {
    for (const CommandInfo& row : std::span<const CommandInfo>(std::invoke(rows_of, list)))
      table.rows[next++] = row;
  }
  std::iota(table.routes.begin(), table.routes.end(), std::uint16_t{0});
  std::sort(table.routes.begin(), table.routes.end(), [&table](std::uint16_t a, std::uint16_t b) {
    return route_before(table.rows[a].name, table.rows[b].name);
  });
  return table;
}

}  // namespace corvalune::app_config
