#include "lib/command_guard.h"

#include <string>
#include <utility>

#include "lib/command_dispatch.h"
#include "lib/command_registry.h"
#include "lib/services.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {
namespace {

bool refuse(const CommandCall& call, std::string_view code, std::string_view message) {
  if (call.reply) call.reply->reject(command::CommandError(std::string(code), std::string(message)));
  return true;
}

}  // namespace

const app_config::CommandPermissions& command_permissions() {
  static const app_config::CommandPermissions permissions(registered_commands());
  return permissions;
}

bool window_may_call(std::string_view window_label, std::string_view command) {
  const auto index = command_index(command);
  return index && app_config::window_may_call(registered_commands()[*index], window_label);
}

bool guard_command(const storage_startup::Gate& gate, const CommandHandler& next, CommandCall call) {
  // 1. Start-up gate: read afresh on every call, so a block applies from the next call on.
  if (gate.blocked()) {
    return refuse(call, kStartupBlockedCode, kStartupBlockedText);
  }
  // 2. Registration, whichever window asks.
  if (!is_registered_command(call.name)) return refuse(call, kNotRegisteredCode, kNotRegisteredText);
  // 3. Window rule.
  if (!window_may_call(call.window_label, call.name))
    return refuse(call, kWindowNotAllowedCode, kWindowNotAllowedText);
  // 4. Pass on untouched.
  return next(std::move(call));
}

CommandHandler make_command_handler(Services& services) {
  CommandHandler dispatch = [&services](CommandCall call) {
    return dispatch_command(services.dispatcher.get(), std::move(call));
  };
  return [&services, dispatch = std::move(dispatch)](CommandCall call) {
    return guard_command(services.gate, dispatch, std::move(call));
  };
}

}  // namespace corvalune::lib
