/*
 * Answers whether a window may call a command and finds a command by name in caller-supplied
 * tables, whose `routes` must list valid indices into `rows`, sorted by route_before.
 */
#include "app_config/command_table/command_table.h"

namespace corvalune::app_config {

bool window_may_call(const CommandInfo& command, std::string_view label) {
  for (const auto& window : kWindowLabels) {
    if (window.label == label) return (command.windows & window.bit) != 0;
  }
  return false;
}

std::optional<std::size_t> find_command(std::span<const CommandInfo> rows,
                                        std::span<const std::uint16_t> routes, std::string_view name) {
  const auto found = std::lower_bound(
      routes.begin(), routes.end(), name,
      [rows](std::uint16_t index, std::string_view key) { return route_before(rows[index].name, key); });
  // An empty `routes` gives end(), tested before dereferencing.
  if (found == routes.end() || rows[*found].name != name) return std::nullopt;
  return *found;
}

}  // namespace corvalune::app_config
