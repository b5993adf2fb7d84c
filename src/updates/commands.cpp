/*
 * Answers the window's update commands by handing them to the UpdateManager held in Services and
 * turning the resulting UpdateState into JSON text. The two commands that need the manager stop
 * with the error of command::require when it gives none, while opening the download page works
 * from the environment alone. install_update_commands ties the handlers to the names that
 * kCommands declares.
 */
#include "updates/commands.h"

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "command/args.h"
#include "maker_services/endpoints.h"
#include "shell/open_link.h"

namespace corvalune::updates {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> update_state(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "UpdateManager"));
  return CommandValue{manager->state().to_json().dump()};
}

Result<CommandValue> dismiss_update(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "UpdateManager"));
  return CommandValue{TRY(manager->dismiss(services)).to_json().dump()};
}

// The address is the build's own, never one from a reply.
Result<CommandValue> open_download_page(Services& services, const CommandCall&) {
  const std::string url = download_page_url(services.environment);
  if (url.empty()) return fail(uncoded, std::string(kNoDownloadPageText));
  shell::open_link(services.shell(), url);
  return CommandValue{};
}

}  // namespace

std::string download_page_url(const base::Environment& environment) {
  const std::string base = maker_services::base_address(environment, maker_services::Service::release);
  // An empty base stays empty: with the path appended it would be "/download" and get past the
  // check in open_download_page.
  return base.empty() ? std::string() : base + std::string(kDownloadPath);
}

Result<void> install_update_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"update_state", update_state},
                           {"dismiss_update", dismiss_update},
                           {"open_download_page", open_download_page}});
}

}  // namespace corvalune::updates
