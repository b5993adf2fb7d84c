#include "app_config/command_table/permissions.h"

#include <algorithm>
#include <array>

namespace corvalune::app_config {
namespace {

// The rows of the table, ordered by command name in byte order.
std::vector<const CommandInfo*> in_byte_order(std::span<const CommandInfo> commands) {
  std::vector<const CommandInfo*> rows;
  for (const auto& command : commands) rows.push_back(&command);
  std::sort(rows.begin(), rows.end(),
            [](const CommandInfo* a, const CommandInfo* b) { return a->name < b->name; });
  return rows;
}

std::vector<std::string_view> labels() {
  std::vector<std::string_view> out;
  for (const auto& window : kWindowLabels) out.push_back(window.label);
  return out;
}

// What each window is granted: application permissions, then the shell's command keys.
struct Capability {
  std::string_view window;
  std::vector<std::string> permissions;
  std::vector<std::string_view> shell_keys;
};

// "main" holds the main-commands permission; every other window its own commands one by one, in table
// order. The shell's keys: events everywhere, window dragging for the recording-stop reminder.
std::vector<Capability> capabilities(std::span<const CommandInfo> commands) {
  std::vector<Capability> out;
  for (const auto& window : kWindowLabels) {
    Capability capability{window.label, {}, {kEventListenKey, kEventUnlistenKey}};
    if (window.bit == kMainWindowBit) {
      capability.permissions.emplace_back(kMainCommandsPermission);
    } else {
      for (const auto& command : commands) {
        if (command.windows & window.bit)
          capability.permissions.push_back("allow-" + kebab_case(command.name));
      }
    }
    if (window.bit == kRecordingStopReminderBit) capability.shell_keys.push_back(kStartDraggingKey);
    out.push_back(std::move(capability));
  }
  return out;
}

PermissionSet build_permission_set(std::span<const CommandInfo> commands) {
  PermissionSet set;
  Permission main{std::string(kMainCommandsPermission), {}, {}};
  for (const auto& command : commands) {
    const std::string name(command.name);
    const std::string kebab = kebab_case(command.name);
    set.emplace("allow-" + kebab, Permission{"allow-" + kebab, {name}, {}});
    set.emplace("deny-" + kebab, Permission{"deny-" + kebab, {}, {name}});
  }
  // In byte order, as the permission lists its commands.
  for (const CommandInfo* command : in_byte_order(commands)) {
    if (command->windows & kMainWindowBit) main.allowed.emplace_back(command->name);
  }
  set.emplace(main.identifier, std::move(main));
  return set;
}

Grant grant_for(std::string_view window) {
  return Grant{Origin::local, {std::string(window)}, {}};
}

ResolvedGrants build_grants(std::span<const CommandInfo> commands, const PermissionSet& permissions) {
  ResolvedGrants grants;
  for (const auto& capability : capabilities(commands)) {
    for (const auto& identifier : capability.permissions) {
      // Every identifier above names a permission of the set; a deny would take the command away, but
      // no window is denied anything.
      const Permission& permission = permissions.at(identifier);
      for (const auto& command : permission.allowed) grants[command].push_back(grant_for(capability.window));
    }
    for (const auto key : capability.shell_keys)
      grants[std::string(key)].push_back(grant_for(capability.window));
  }
  return grants;
}

}  // namespace

std::span<const std::string_view> window_labels() {
  static const std::vector<std::string_view> all = labels();
  return all;
}

std::string kebab_case(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

CommandPermissions::CommandPermissions(std::span<const CommandInfo> commands)
    : set_(build_permission_set(commands)), grants_(build_grants(commands, permission_set())) {
  for (const CommandInfo* command : in_byte_order(commands)) commands_.push_back(command->name);
}

bool CommandPermissions::is_allowed(std::string_view key, std::string_view window_label,
                                    Origin origin) const {
  const auto& grants = resolved_grants();
  const auto found = grants.find(key);
  if (found == grants.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const Grant& grant) {
    return grant.context == origin && grant.webviews.empty() &&
           std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end();
  });
}

}  // namespace corvalune::app_config
