#pragma once
// The MCP settings page's commands: the service switch and state, the clients (add, update, re-key,
// revoke), the audit log, registering a client with an assistant's command line tool, and the desktop
// extension package.

#include <functional>

#include "base/environment.h"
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

Result<void> install_mcp_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::mcp
