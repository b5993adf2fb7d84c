/*
 * Answers the page's connection commands by checking the arguments, taking the manager and working
 * on the store under its lock. Commands that change a connection load the store, edit a copy of
 * the configuration and hand that copy to replace_connections, then answer with a fresh snapshot.
 * The two cancel commands touch only transient state and skip the load. Snapshots are built from
 * the store as JSON text, without the secrets.
 */
#include "integrations/commands.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/json.h"
#include "command/args.h"
#include "integrations/jira_connection.h"
#include "integrations/oauth.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The providers the snapshot lists, in its order; the Google ones have their own page.
constexpr IntegrationProvider kListed[] = {IntegrationProvider::slack,     IntegrationProvider::jira,
                                           IntegrationProvider::whatsapp,  IntegrationProvider::telegram,
                                           IntegrationProvider::teams,     IntegrationProvider::hubspot,
                                           IntegrationProvider::salesforce};

// The checked form of the `input` argument. `secret` stays empty when the page sends none, which
// save_integration reads as "keep the saved one".
struct ConnectionInput {
  IntegrationProvider provider;
  std::string label;
  std::optional<std::string> secret;
  std::map<std::string, std::string> fields;
};

Failure arg_error(const command::CommandCall& call, std::string_view key, std::string_view message) {
  return command::invalid_args_text(call.name, key, message);
}

// Checks the JSON by hand so that every refusal names the `input` argument and the member at
// fault. Members it does not know are ignored.
Result<ConnectionInput> read_input(const command::CommandCall& call, const Json& value) {
  const auto invalid = [&](std::string_view message) { return fail(arg_error(call, "input", message)); };
  if (!value.is_object()) return invalid("invalid type, expected struct ConnectionInput");
  const auto text = [&](std::string_view key) -> Result<std::string> {
    auto found = value.find(key);
    if (found == value.end()) return invalid(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return invalid(fmt::format("invalid type for `{}`, expected a string", key));
    return found->get<std::string>();
  };
  const std::string provider_text = TRY(text("provider"));
  auto provider = parse_provider(provider_text);
  if (!provider) return invalid(provider.error().text());
  ConnectionInput input{.provider = *provider, .label = TRY(text("label")), .secret = {}, .fields = {}};
  // A missing secret and a null one mean the same; an empty string is still a secret and is passed
  // on.
  if (auto secret = value.find("secret"); secret != value.end() && !secret->is_null()) {
    if (!secret->is_string()) return invalid("invalid type for `secret`, expected a string");
    input.secret = secret->get<std::string>();
  }
  auto fields = value.find("fields");
  if (fields == value.end()) return invalid("missing field `fields`");
  if (!fields->is_object()) return invalid("invalid type for `fields`, expected a map");
  // One value that is not a string refuses the whole input, so no partial set of fields gets
  // through.
  for (const auto& [key, field] : fields->items()) {
    if (!field.is_string()) return invalid("invalid type for a field, expected a string");
    input.fields.emplace(key, field.get<std::string>());
  }
  return input;
}

// Fails with an error made for this call while the manager's slot is empty, so the commands below
// can use the pointer unchecked.
Result<std::shared_ptr<IntegrationManager>> manager_of(Services& services,
                                                         const command::CommandCall& call) {
  return command::require(services.manager, call, "IntegrationManager");
}

Result<command::CommandValue> snapshot_value(IntegrationStore& store) {
  return command::CommandValue{state_snapshot(store)};
}

// The services that sign in through the browser but have no app registration (or relay) in this build:
// their rows say so up front instead of offering a set-up that can only be refused.
Ordered sign_in_missing(const Services& services) {
  // Holds provider ids, and stays an empty array when every sign-in is possible. With no
  // environment set nothing can be checked, so nothing is reported as missing.
  Ordered missing = Ordered::array();
  if (!services.environment) return missing;
  const base::Environment& environment = *services.environment;
  // The same checks as the connect commands make before they sign in.
  if (!slack::oauth_client_config(environment) || services.endpoints.slack_relay.empty())
    missing.push_back(provider_id(IntegrationProvider::slack));
  // Either gap is enough: a client without a relay address is listed just like a relay address
  // without a client. Teams below needs only its client id.
  if (!jira::oauth_client_config(environment) || services.endpoints.jira_relay.empty())
    missing.push_back(provider_id(IntegrationProvider::jira));
  if (!teams::client_id(environment)) missing.push_back(provider_id(IntegrationProvider::teams));
  return missing;
}

Result<command::CommandValue> integration_state(Services& services, const command::CommandCall& call) {
  auto manager = TRY(manager_of(services, call));
  // The lock covers the load and the snapshot only; the text it returns is a copy, so the rest
  // runs without holding the store.
  auto snapshot =
      TRY(manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
        TRY(store.load(context));
        return state_snapshot(store);
      }));
  // The ordered JSON type keeps the members in the order of the text, so `sign_in_missing` is
  // added after `connections` and `history`.
  Ordered state = Ordered::parse(snapshot);
  state["sign_in_missing"] = sign_in_missing(services);
  return command::CommandValue{base::json::to_compact_string(state)};
}

// Replaces one connection as a whole: fields left out of the input are not carried over from the
// saved connection, only the secret can be.
Result<command::CommandValue> save_integration(Services& services, const command::CommandCall& call) {
  command::Args args(call);
  const Json raw = TRY(args.raw("input"));
  ConnectionInput input = TRY(read_input(call, raw));
  auto manager = TRY(manager_of(services, call));
  return manager->locked([&](IntegrationStore& store,
                             const StoreContext& context) -> Result<command::CommandValue> {
    // The load has to come first, since both the copy of the configuration and the lookup of a
    // saved secret read what it fills in.
    TRY(store.load(context));
    // Only these three take a typed credential; any other provider is refused even though
    // parse_provider knows it.
    if (input.provider != IntegrationProvider::whatsapp && input.provider != IntegrationProvider::hubspot &&
        input.provider != IntegrationProvider::salesforce) {
      return errors::failed(errors::kInvalidInput);
    }
    // The edits go to a copy, so a refusal further down leaves the store's configuration as it
    // was.
    Configuration next = store.configuration;
    std::string secret;
    if (input.secret) {
      secret = *input.secret;
    } else {
      // Without a new secret there must be a saved connection to take it from; a first save that
      // sends none is refused.
      auto saved = next.connections.find(input.provider);
      if (saved == next.connections.end()) return errors::failed(errors::kInvalidInput);
      secret = saved->second.secret;
    }
    Connection candidate{
        .label = input.label, .fields = input.fields, .secret = std::move(secret), .enabled = true};
    // An unfilled hook refuses the save, because calling an empty std::function would throw and
    // skipping it would store unchecked fields.
    if (!services.validate_fields) return errors::failed(errors::kInvalidInput);
    TRY(services.validate_fields(input.provider, candidate));
    next.connections[input.provider] = std::move(candidate);
    TRY(store.replace_connections(context, std::move(next)));
    return snapshot_value(store);
  });
}

// Forgetting a provider that has no connection is not an error; the answer is the usual snapshot.
Result<command::CommandValue> forget_integration(Services& services, const command::CommandCall& call) {
  command::Args args(call);
  const std::string provider_text = TRY(args.string("provider"));
  auto provider = parse_provider(provider_text);
  if (!provider) return fail(arg_error(call, "provider", provider.error().text()));
  auto manager = TRY(manager_of(services, call));
  return manager->locked(
      [&](IntegrationStore& store, const StoreContext& context) -> Result<command::CommandValue> {
        TRY(store.load(context));
        Configuration next = store.configuration;
        // Forgetting any Google provider removes the one grant they share.
        if (uses_google_grant(*provider)) next.google.reset();
        next.connections.erase(*provider);
        // Even when nothing was removed: the revision rises and reviews, tokens and a sign-in are dropped.
        TRY(store.replace_connections(context, std::move(next)));
        return snapshot_value(store);
      });
}

Result<command::CommandValue> cancel_integration_review(Services& services,
                                                          const command::CommandCall& call) {
  command::Args args(call);
  const std::string id = TRY(args.string("id"));
  // Reviews live in memory only for this command's purpose, so it needs neither a load nor a store
  // context. With no manager there is nothing to drop, and the command still succeeds.
  if (auto manager = services.manager.get()) {
    manager->state().with_locked([&](IntegrationStore& store) { store.reviews.erase(id); });
  }
  return command::CommandValue{};
}

// Takes no arguments and clears all of the store's transient state, not just one sign-in. It
// succeeds as well when there is no manager.
Result<command::CommandValue> cancel_integration_authorization(Services& services,
                                                                 const command::CommandCall&) {
  if (auto manager = services.manager.get()) {
    manager->state().with_locked([](IntegrationStore& store) { store.reset_transient(); });
  }
  return command::CommandValue{};
}

// Marked as a task in kCommands, unlike the others here, because the sign-in waits for the
// browser.
Result<command::CommandValue> connect_jira(Services& services, const command::CommandCall&) {
  return command::CommandValue{TRY(jira::connect(services))};
}

}  // namespace

// Reads the store without locking it, so the caller must hold the lock. Every listed provider gets
// an entry, saved or not, which gives the page a fixed set of rows.
std::string state_snapshot(const IntegrationStore& store) {
  Ordered connections = Ordered::array();
  for (IntegrationProvider provider : kListed) {
    Ordered entry = Ordered::object();
    entry["provider"] = provider_id(provider);
    const auto found = store.configuration.connections.find(provider);
    const bool saved = found != store.configuration.connections.end();
    entry["label"] = saved ? found->second.label : std::string();
    Ordered fields = Ordered::object();
    if (saved) {
      for (const auto& [key, value] : found->second.fields) fields[key] = value;
    }
    entry["fields"] = std::move(fields);
    entry["saved"] = saved;
    entry["enabled"] = saved;
    entry["account"] = nullptr;
    connections.push_back(std::move(entry));
  }
  std::string history = "[";
  // Walks backwards, so records stored as a, b, c come out as c, b, a.
  for (auto record = store.history.rbegin(); record != store.history.rend(); ++record) {
    // The text starts as "[" with size 1, so the first record gets no comma and each later one
    // does.
    if (history.size() > 1) history += ',';
    history += action_record_to_json(*record);
  }
  history += ']';
  // The history is already JSON text and is joined in as it is; doubled braces are fmt's way to
  // write a single one.
  return fmt::format("{{\"connections\":{},\"history\":{}}}", base::json::to_compact_string(connections),
                     history);
}

// The names must match the entries of kCommands in the header, which hold each command's execution
// and owner.
Result<void> install_integration_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"integration_state", &integration_state},
                           {"save_integration", &save_integration},
                           {"forget_integration", &forget_integration},
                           {"cancel_integration_review", &cancel_integration_review},
                           {"cancel_integration_authorization", &cancel_integration_authorization},
                           {"connect_jira", &connect_jira}});
}

}  // namespace corvalune::integrations
