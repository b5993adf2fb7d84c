#include "integrations/providers/commands.h"

#include <exception>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "integrations/errors.h"
#include "integrations/jira_connection.h"
#include "integrations/providers/actions.h"
#include "integrations/providers/jira.h"
#include "integrations/providers/slack.h"
#include "integrations/providers/telegram.h"
#include "integrations/sign_in.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Runs a command's blocking work; a work that throws is answered with the command's fixed code.
template <class F>
auto blocking(std::string_view lost, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception&) {
    return errors::failed(lost);
  }
}

Result<std::shared_ptr<IntegrationManager>> manager_of(Services& services) {
  auto manager = services.manager.get();
  if (!manager) return errors::failed(errors::kStorageUnavailable);
  return manager;
}

Result<std::string> snapshot(IntegrationManager& manager) {
  return manager.locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
    TRY(store.load(context));
    return state_snapshot(store);
  });
}

// --- Slack ---

Result<Connection> complete_slack(const Services& services, const OAuthClient& client,
                                    const AuthorizationGrant& grant) {
  const HttpClient http = TRY(http_client(services.endpoints));
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", client.id},
                                                           {"code", grant.code},
                                                           {"code_verifier", grant.code_verifier},
                                                           {"redirect_uri", services.endpoints.slack_relay}};
  if (client.secret) form.emplace_back("client_secret", *client.secret);
  base::http::Request request;
  request.method = "POST";
  request.url = services.endpoints.slack_api + "/oauth.v2.access";
  request.content_type = "application/x-www-form-urlencoded";
  request.body = form_encode(form);
  auto response = http.send(std::move(request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  if (!response->success()) return errors::failed(errors::kAuthorizationFailed);
  const std::string body = TRY(read_body_limited(*response));
  auto reply = base::json::parse(body);
  if (!reply) return errors::failed(errors::kAuthorizationFailed);
  const slack::SlackGrant granted = TRY(slack::exchange_code(*reply));
  return Connection{.label = granted.team_name,
                    .fields = {{"bot_user_id", granted.bot_user_id}, {"team_id", granted.team_id}},
                    .secret = granted.access_token,
                    .enabled = true};
}

// --- Telegram ---

// The bot token of the saved Telegram connection.
Result<std::string> telegram_token(IntegrationManager& manager) {
  return manager.locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
    TRY(store.load(context));
    return TRY(store.connection(IntegrationProvider::telegram)).secret;
  });
}

// Merges found chats into the saved list, unless the connection changed since `token` was read.
Result<std::string> save_chats(IntegrationManager& manager, const std::string& token,
                                 const telegram::FoundChats& chats) {
  return manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
    TRY(store.load(context));
    Configuration next = store.configuration;
    auto saved = next.connections.find(IntegrationProvider::telegram);
    if (saved == next.connections.end() || saved->second.secret != token)
      return errors::failed(errors::kTelegramChanged);
    const auto merged =
        telegram::merge_chats(telegram::saved_chats(saved->second.fields), chats.found, chats.removed);
    auto text = telegram::chats_json(merged);
    if (!text) return errors::failed(errors::kInvalidResponse);
    saved->second.fields["chats"] = std::move(*text);
    TRY(store.replace_connections(context, std::move(next)));
    return state_snapshot(store);
  });
}

// --- The command table ---

Result<command::CommandValue> value_of(Result<std::string> json) {
  if (!json) return fail(std::move(json).error());
  return command::CommandValue{std::move(*json)};
}

Result<command::CommandValue> connect_google_actions_command(Services&, const command::CommandCall& call) {
  command::Args args(call);
  const std::string provider_text = TRY(args.string("provider"));
  auto provider = parse_provider(provider_text);
  if (!provider) {
    return fail(command::invalid_args_text(call.name, "provider", provider.error().text()));
  }
  // The Google action providers are closed in this version: nothing is started or stored.
  return errors::failed(uses_google_grant(*provider) ? errors::kProviderUnavailable : errors::kInvalidInput);
}

Result<command::CommandValue> google_chat_spaces_command(Services&, const command::CommandCall&) {
  return errors::failed(errors::kProviderUnavailable);
}

Result<command::CommandValue> connect_slack_command(Services& services, const command::CommandCall&) {
  return value_of(connect_slack(services));
}

Result<command::CommandValue> slack_destinations_command(Services& services, const command::CommandCall&) {
  return value_of(slack_destinations(services));
}

Result<command::CommandValue> connect_telegram_command(Services& services,
                                                         const command::CommandCall& call) {
  command::Args args(call);
  const std::string token = TRY(args.string("token"));
  return value_of(connect_telegram(services, token));
}

Result<command::CommandValue> telegram_find_chats_command(Services& services, const command::CommandCall&) {
  return value_of(telegram_find_chats(services));
}

Result<command::CommandValue> telegram_add_chat_command(Services& services,
                                                          const command::CommandCall& call) {
  command::Args args(call);
  const std::string chat = TRY(args.string("chat"));
  return value_of(telegram_add_chat(services, chat));
}

Result<command::CommandValue> open_telegram_link_command(Services& services,
                                                           const command::CommandCall& call) {
  command::Args args(call);
  const std::string kind = TRY(args.string("kind"));
  TRY(open_telegram_link(services, kind));
  return command::CommandValue{};
}

Result<command::CommandValue> jira_destinations_command(Services& services, const command::CommandCall&) {
  return value_of(jira_destinations(services));
}

Result<command::CommandValue> jira_issue_types_command(Services& services,
                                                         const command::CommandCall& call) {
  command::Args args(call);
  const std::string site = TRY(args.string("site"));
  const std::string project = TRY(args.string("project"));
  return value_of(jira_issue_types(services, site, project));
}

}  // namespace

Result<std::string> connect_slack(Services& services) {
  return blocking(errors::kAuthorizationFailed, [&]() -> Result<std::string> {
    auto manager = TRY(manager_of(services));
    if (!services.environment) return errors::failed(errors::kStorageUnavailable);
    auto configured = slack::oauth_client_config(*services.environment);
    if (!configured || services.endpoints.slack_relay.empty())
      return errors::failed(errors::kSlackUnavailable);
    const OAuthClient client = std::move(*configured);
    SignInSpec spec;
    spec.provider = IntegrationProvider::slack;
    spec.names = {.brand = "Slack", .display_name = "Slack"};
    spec.relayed = true;
    spec.limits = services.sign_in_limits;
    spec.authorization_url = [&](const AuthorizationParams& params) -> Result<std::string> {
      return services.endpoints.slack_web + "/oauth/v2/authorize?" +
             form_encode({{"client_id", client.id},
                          {"scope", std::string(slack::kScopes)},
                          {"redirect_uri", services.endpoints.slack_relay},
                          {"state", params.state},
                          {"code_challenge", params.code_challenge},
                          {"code_challenge_method", "S256"}});
    };
    spec.complete = [&](const AuthorizationGrant& grant) { return complete_slack(services, client, grant); };
    TRY(run_sign_in(*manager, services.browser, services.closing, spec));
    return snapshot(*manager);
  });
}

Result<std::string> slack_destinations(Services& services) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(manager_of(services));
    const Connection connection =
        TRY(manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<Connection> {
          TRY(store.load(context));
          return store.connection(IntegrationProvider::slack);
        }));
    const HttpClient client = TRY(http_client(services.endpoints));
    const slack::Destinations found =
        TRY(slack::list_destinations(client, services.endpoints, connection.secret));
    Ordered channels = Ordered::array();
    for (const auto& channel : found.channels) {
      Ordered entry = Ordered::object();
      entry["id"] = channel.id;
      entry["name"] = channel.name;
      entry["private"] = channel.is_private;
      entry["member"] = channel.is_member;
      channels.push_back(std::move(entry));
    }
    Ordered people = Ordered::array();
    for (const auto& person : found.people) {
      Ordered entry = Ordered::object();
      entry["id"] = person.id;
      entry["name"] = person.name;
      people.push_back(std::move(entry));
    }
    Ordered answer = Ordered::object();
    answer["team"] = connection.label;
    answer["channels"] = std::move(channels);
    answer["people"] = std::move(people);
    return base::json::to_compact_string(answer);
  });
}

Result<std::string> connect_telegram(Services& services, std::string_view token_argument) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(manager_of(services));
    const std::string token(base::trim(token_argument));
    // The token's form is checked before anything reaches the network.
    if (!telegram::is_bot_token(token)) return errors::failed(errors::kInvalidInput);
    const HttpClient client = TRY(http_client(services.endpoints));
    const std::string username = TRY(telegram::get_me(client, services.endpoints, token));
    return manager->locked([&](IntegrationStore& store,
                               const StoreContext& context) -> Result<std::string> {
      TRY(store.load(context));
      Configuration next = store.configuration;
      std::vector<telegram::TelegramChat> carried;
      if (auto earlier = next.connections.find(IntegrationProvider::telegram);
          earlier != next.connections.end()) {
        const auto bot = earlier->second.fields.find("bot");
        if (earlier->second.secret == token ||
            (bot != earlier->second.fields.end() && bot->second == username))
          carried = telegram::saved_chats(earlier->second.fields);
      }
      auto chats = telegram::chats_json(carried);
      if (!chats) return errors::failed(errors::kInvalidResponse);
      next.connections[IntegrationProvider::telegram] =
          Connection{.label = "@" + username,
                     .fields = {{"bot", username}, {"chats", std::move(*chats)}},
                     .secret = token,
                     .enabled = true};
      TRY(store.replace_connections(context, std::move(next)));
      return state_snapshot(store);
    });
  });
}

Result<std::string> telegram_find_chats(Services& services) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(manager_of(services));
    const std::string token = TRY(telegram_token(*manager));
    const HttpClient client = TRY(http_client(services.endpoints));
    // No offset: nothing is confirmed, so a later search sees the same updates again.
    const Json reply = TRY(telegram::call(client, services.endpoints, token, "getUpdates",
                                          {{"limit", "100"}, {"timeout", "0"}}));
    const Json* result = base::json::find_member(reply, "result");
    return save_chats(*manager, token, telegram::scan_updates(result ? *result : Json()));
  });
}

Result<std::string> telegram_add_chat(Services& services, std::string_view chat) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(manager_of(services));
    const std::string token = TRY(telegram_token(*manager));
    const HttpClient client = TRY(http_client(services.endpoints));
    telegram::TelegramChat found =
        TRY(telegram::get_chat(client, services.endpoints, token, base::trim(chat)));
    return save_chats(*manager, token, telegram::FoundChats{.found = {std::move(found)}, .removed = {}});
  });
}

Result<void> open_telegram_link(Services& services, std::string_view kind) {
  auto manager = TRY(manager_of(services));
  const std::string username =
      TRY(manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
        TRY(store.load(context));
        const Connection connection = TRY(store.connection(IntegrationProvider::telegram));
        auto bot = connection.fields.find("bot");
        if (bot == connection.fields.end()) return errors::failed(errors::kNotConnected);
        return bot->second;
      }));
  const std::string link = TRY(telegram::link_url(services.endpoints, username, kind));
  if (!services.browser.open_url || !services.browser.open_url(link))
    return errors::failed(errors::kConnectionFailed);
  return ok();
}

Result<std::string> jira_destinations(Services& services) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    const std::string token = TRY(jira::refresh_access_token(services));
    auto manager = TRY(manager_of(services));
    const std::vector<jira::JiraSite> sites = TRY(manager->locked(
        [](IntegrationStore& store, const StoreContext& context) -> Result<std::vector<jira::JiraSite>> {
          TRY(store.load(context));
          return jira::parse_sites(TRY(store.connection(IntegrationProvider::jira)).fields);
        }));
    const auto listed = TRY(jira::list_projects(services.endpoints, token, sites));
    Ordered answer_sites = Ordered::array();
    for (const auto& entry : listed) {
      Ordered site = Ordered::object();
      site["id"] = entry.site.id;
      site["name"] = entry.site.name;
      site["url"] = entry.site.url;
      Ordered projects = Ordered::array();
      for (const auto& project : entry.projects) {
        Ordered item = Ordered::object();
        item["key"] = project.key;
        item["name"] = project.name;
        projects.push_back(std::move(item));
      }
      site["projects"] = std::move(projects);
      answer_sites.push_back(std::move(site));
    }
    Ordered answer = Ordered::object();
    answer["sites"] = std::move(answer_sites);
    return base::json::to_compact_string(answer);
  });
}

Result<std::string> jira_issue_types(Services& services, std::string_view site, std::string_view project) {
  return blocking(errors::kConnectionFailed, [&]() -> Result<std::string> {
    const std::string token = TRY(jira::refresh_access_token(services));
    const auto types = TRY(jira::list_issue_types(services.endpoints, token, site, project));
    Ordered answer = Ordered::array();
    for (const auto& type : types) {
      Ordered item = Ordered::object();
      item["id"] = type.id;
      item["name"] = type.name;
      answer.push_back(std::move(item));
    }
    return base::json::to_compact_string(answer);
  });
}

Result<void> install_provider_commands(command::Registrar& registrar, Services& services) {
  TRY(install_action_commands(registrar, services));
  return command::install(registrar, services,
                          {{"connect_google_actions", &connect_google_actions_command},
                           {"google_chat_spaces", &google_chat_spaces_command},
                           {"connect_slack", &connect_slack_command},
                           {"slack_destinations", &slack_destinations_command},
                           {"connect_telegram", &connect_telegram_command},
                           {"telegram_find_chats", &telegram_find_chats_command},
                           {"telegram_add_chat", &telegram_add_chat_command},
                           {"open_telegram_link", &open_telegram_link_command},
                           {"jira_destinations", &jira_destinations_command},
                           {"jira_issue_types", &jira_issue_types_command}});
}

}  // namespace corvalune::integrations::providers
