#pragma once
// The MCP settings page's commands: the service switch and state, the clients (add, update, re-key,
// revoke), the audit log, registering a client with an assistant's command line tool, and the desktop
// extension package.

#include <functional>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "mcp/host.h"
#include "shell/shell.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;

struct CommandServices {
  shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<McpService>& service;
  // The listener's view of the application, built when the listener starts.
  std::function<Host()> host;
  // Where an assistant's command is looked up (PATH and the command overrides).
  const base::Environment& environment;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"mcp_state", 21, command::kSync},
    {"set_mcp_enabled", 21, command::kSync},
    {"add_mcp_client", 21, command::kSync},
    {"update_mcp_client", 21, command::kSync},
    {"regenerate_mcp_client_secret", 21, command::kSync},
    {"configure_mcp_client", 21, command::kTask},
    {"export_claude_desktop_extension", 21, command::kTask},
    {"revoke_mcp_client", 21, command::kSync},
    {"mcp_audit_log", 21, command::kSync},
    {"clear_mcp_audit_log", 21, command::kSync},
};

Result<void> install_mcp_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::mcp
