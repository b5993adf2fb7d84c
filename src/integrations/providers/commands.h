#pragma once
// The connection and destination commands of the provider clients: Slack (sign-in and its channels and
// people), Telegram (bot token, finding and adding chats, the bot's links), Jira (sites with projects,
// issue types) and the Google action commands, which this version refuses.

#include <string>

#include "base/result.h"
#include "command/handler.h"
#include "integrations/commands.h"

namespace corvalune::integrations::providers {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"connect_google_actions", 18, command::kTask},
    {"connect_slack", 18, command::kTask},
    {"slack_destinations", 18, command::kTask},
    {"jira_destinations", 18, command::kTask},
    {"jira_issue_types", 18, command::kTask},
    {"connect_telegram", 18, command::kTask},
    {"telegram_find_chats", 18, command::kTask},
    {"telegram_add_chat", 18, command::kTask},
    {"open_telegram_link", 18, command::kTask},
    {"connect_teams", 18, command::kTask},
    {"teams_destinations", 18, command::kTask},
    {"whatsapp_destinations", 18, command::kTask},
    {"crm_search", 18, command::kTask},
    {"google_chat_spaces", 18, command::kTask},
    {"preview_integration_action", 18, command::kTask},
    {"execute_integration_action", 18, command::kTask},
    {"open_action_reference", 18, command::kTask},
};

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
