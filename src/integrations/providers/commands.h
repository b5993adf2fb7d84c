#pragma once
// The connection and destination commands of the provider clients: Slack (sign-in and its channels and
// people), Telegram (bot token, finding and adding chats, the bot's links), Jira (sites with projects,
// issue types) and the Google action commands, which this version refuses.

#include <string>

#include "base/result.h"
#include "command/handler.h"
#include "integrations/commands.h"

namespace corvalune::integrations::providers {

Result<void> install_provider_commands(command::Registrar& registrar, Services& services);

// The works of the commands, for their tests: each gives the command's JSON answer or its error code.
Result<std::string> connect_slack(Services& services);
Result<std::string> slack_destinations(Services& services);
Result<std::string> connect_telegram(Services& services, std::string_view token);
Result<std::string> telegram_find_chats(Services& services);
Result<std::string> telegram_add_chat(Services& services, std::string_view chat);
Result<void> open_telegram_link(Services& services, std::string_view kind);
Result<std::string> jira_destinations(Services& services);
Result<std::string> jira_issue_types(Services& services, std::string_view site, std::string_view project);

}  // namespace corvalune::integrations::providers
