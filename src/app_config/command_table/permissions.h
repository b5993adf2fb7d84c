#pragma once
// The command permission tables the shell checks before any application code sees a call, derived from
// a command table: the application's permission set (an allow- and a deny- permission per command, plus
// `main-commands`) and the grants resolved from it per command key, each naming the one window that may
// call it. Built once, read-only afterwards. Window labels match exactly; there are no patterns.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/command_table/command_table.h"

namespace corvalune::app_config {

// Keys of the shell's own commands open to pages.
inline constexpr std::string_view kEventListenKey = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenKey = "plugin:event|unlisten";
inline constexpr std::string_view kStartDraggingKey = "plugin:window|start_dragging";

inline constexpr std::string_view kMainCommandsPermission = "main-commands";

// Where the calling page came from: the application's own asset table, or anywhere else.
enum class Origin { local, remote };

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;  // command names
  std::vector<std::string> denied;
  // No permission carries a description, scope, platform list or version.
};

struct Grant {
  Origin context = Origin::local;
  std::vector<std::string> windows;   // exact labels (always one here)
  std::vector<std::string> webviews;  // empty: any web view of the window
};

// Ordered by key in byte order.
using PermissionSet = std::map<std::string, Permission, std::less<>>;
using ResolvedGrants = std::map<std::string, std::vector<Grant>, std::less<>>;

// The six window labels.
std::span<const std::string_view> window_labels();

// `rename_session` -> `rename-session`.
std::string kebab_case(std::string_view command);

// The permission tables of one command table, built once from its rows and read-only afterwards.
class CommandPermissions {
 public:
  explicit CommandPermissions(std::span<const CommandInfo> commands);

  // Every application command, in byte order (tests walk it against the grants).
  std::span<const std::string_view> application_commands() const { return commands_; }
  const PermissionSet& permission_set() const { return set_; }
  const ResolvedGrants& resolved_grants() const { return grants_; }

  // Whether a page of the window `window_label`, loaded from `origin`, may call the command `key`. Keys
  // not in the table are refused.
  bool is_allowed(std::string_view key, std::string_view window_label, Origin origin = Origin::local) const;

 private:
  std::vector<std::string_view> commands_;
  PermissionSet set_;
  ResolvedGrants grants_;
};

}  // namespace corvalune::app_config
