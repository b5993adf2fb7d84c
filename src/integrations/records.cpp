#include "integrations/records.h"

#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kProviderIds[] = {"slack",       "jira",     "google_calendar", "gmail",
                                             "google_docs", "whatsapp", "telegram",        "teams",
                                             "google_chat", "hubspot",  "salesforce"};

Result<const Json*> member(const Json& object, std::string_view key, bool required) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return fail(uncoded, fmt::format("missing field `{}`", key));
    return nullptr;
  }
  return &*found;
}

Result<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = TRY(member(object, key, true));
  if (!value->is_string()) return fail(uncoded, fmt::format("invalid type for `{}`, expected a string", key));
  return value->get<std::string>();
}

Result<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* value = TRY(member(object, key, true));
  if (!value->is_number_unsigned()) return fail(uncoded, fmt::format("invalid type for `{}`, expected u64", key));
  return value->get<std::uint64_t>();
}

Result<bool> bool_member(const Json& object, std::string_view key) {
  const Json* value = TRY(member(object, key, true));
  if (!value->is_boolean()) return fail(uncoded, fmt::format("invalid type for `{}`, expected a boolean", key));
  return value->get<bool>();
}

Result<Json> object_of(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail(uncoded, fmt::format("invalid type for {}, expected an object", what));
  return value;
}

Result<Connection> read_connection(const Json& value) {
  TRY(object_of(value, "a connection"));
  Connection connection;
  connection.label = TRY(text_member(value, "label"));
  const Json* fields = TRY(member(value, "fields", true));
  if (!fields->is_object()) return fail(uncoded, "invalid type for `fields`, expected an object");
  for (const auto& [key, field] : fields->items()) {
    if (!field.is_string()) return fail(uncoded, "invalid type for a field, expected a string");
    connection.fields.emplace(key, field.get<std::string>());
  }
  connection.secret = TRY(text_member(value, "secret"));
  connection.enabled = TRY(bool_member(value, "enabled"));
  return connection;
}

Result<GoogleGrant> read_grant(const Json& value) {
  TRY(object_of(value, "the Google grant"));
  GoogleGrant grant;
  grant.refresh_token = TRY(text_member(value, "refresh_token"));
  grant.account = TRY(text_member(value, "account"));
  const Json* scopes = TRY(member(value, "scopes", true));
  if (!scopes->is_array()) return fail(uncoded, "invalid type for `scopes`, expected an array");
  for (const auto& scope : *scopes) {
    if (!scope.is_string()) return fail(uncoded, "invalid type for a scope, expected a string");
    grant.scopes.push_back(scope.get<std::string>());
  }
  return grant;
}

Result<ActionRecord> read_record(const Json& value) {
  TRY(object_of(value, "an action record"));
  ActionRecord record;
  record.id = TRY(text_member(value, "id"));
  record.provider = TRY(parse_provider(TRY(text_member(value, "provider"))));
  record.action = TRY(text_member(value, "action"));
  const Json* time = TRY(member(value, "time_ms", true));
  if (time->is_number_integer() && !time->is_number_unsigned()) {
    record.time_ms = time->get<std::int64_t>();
  } else if (time->is_number_unsigned() &&
             time->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    record.time_ms = static_cast<std::int64_t>(time->get<std::uint64_t>());
  } else {
    return fail(uncoded, "invalid type for `time_ms`, expected i64");
  }
  record.outcome = TRY(text_member(value, "outcome"));
  if (const Json* reference = TRY(member(value, "reference", false)); reference && !reference->is_null()) {
    if (!reference->is_string()) return fail(uncoded, "invalid type for `reference`, expected a string");
    record.reference = reference->get<std::string>();
  }
  if (const Json* origin = TRY(member(value, "origin", false))) {
    TRY(object_of(*origin, "`origin`"));
    record.origin = ActionOrigin{.suggestion = TRY(text_member(*origin, "suggestion")),
                                 .step = TRY(unsigned_member(*origin, "step"))};
  }
  return record;
}

}  // namespace

std::string_view provider_id(IntegrationProvider provider) {
  return kProviderIds[static_cast<std::size_t>(provider)];
}

Result<IntegrationProvider> parse_provider(std::string_view id) {
  for (std::size_t i = 0; i < std::size(kProviderIds); ++i) {
    if (kProviderIds[i] == id) return static_cast<IntegrationProvider>(i);
  }
  return fail(uncoded, fmt::format(
      "unknown variant `{}`, expected one of `slack`, `jira`, `google_calendar`, `gmail`, `google_docs`, "
      "`whatsapp`, `telegram`, `teams`, `google_chat`, `hubspot`, `salesforce`",
      id));
}

bool uses_google_grant(IntegrationProvider provider) {
  return provider == IntegrationProvider::google_calendar || provider == IntegrationProvider::gmail ||
         provider == IntegrationProvider::google_docs || provider == IntegrationProvider::google_chat;
}

std::string configuration_to_json(const Configuration& configuration) {
  Ordered out = Ordered::object();
  out["version"] = configuration.version;
  out["revision"] = configuration.revision;
  Ordered connections = Ordered::object();
  for (const auto& [provider, connection] : configuration.connections) {
    Ordered entry = Ordered::object();
    entry["label"] = connection.label;
    Ordered fields = Ordered::object();
    for (const auto& [key, value] : connection.fields) fields[key] = value;
    entry["fields"] = std::move(fields);
    entry["secret"] = connection.secret;
    entry["enabled"] = connection.enabled;
    connections[std::string(provider_id(provider))] = std::move(entry);
  }
  out["connections"] = std::move(connections);
  if (configuration.google) {
    Ordered google = Ordered::object();
    google["refresh_token"] = configuration.google->refresh_token;
    google["account"] = configuration.google->account;
    google["scopes"] = configuration.google->scopes;
    out["google"] = std::move(google);
  } else {
    out["google"] = nullptr;
  }
  return base::json::to_compact_string(out);
}

Result<Configuration> configuration_from_json(std::string_view text) {
  const Json document = TRY(base::json::parse(text));
  TRY(object_of(document, "the configuration"));
  Configuration configuration;
  const std::uint64_t version = TRY(unsigned_member(document, "version"));
  if (version > 255) return fail(uncoded, "invalid value for `version`, expected u8");
  configuration.version = static_cast<std::uint8_t>(version);
  configuration.revision = TRY(unsigned_member(document, "revision"));
  const Json* connections = TRY(member(document, "connections", true));
  if (!connections->is_object()) return fail(uncoded, "invalid type for `connections`, expected an object");
  for (const auto& [key, value] : connections->items()) {
    const IntegrationProvider provider = TRY(parse_provider(key));
    configuration.connections.emplace(provider, TRY(read_connection(value)));
  }
  if (const Json* google = TRY(member(document, "google", false)); google && !google->is_null()) {
    configuration.google = TRY(read_grant(*google));
  }
  return configuration;
}

std::string history_to_json(const std::vector<ActionRecord>& history) {
  Ordered out = Ordered::array();
  for (const auto& record : history) out.push_back(action_record_value(record));
  return base::json::to_compact_string(out);
}

Result<std::vector<ActionRecord>> history_from_json(std::string_view text) {
  const Json document = TRY(base::json::parse(text));
  if (!document.is_array()) return fail(uncoded, "invalid type for the history, expected an array");
  if (document.size() > kMaxHistory) return fail(uncoded, "the history holds more than 100 records");
  std::vector<ActionRecord> history;
  for (const auto& value : document) history.push_back(TRY(read_record(value)));
  return history;
}

Ordered action_record_value(const ActionRecord& record) {
  Ordered out = Ordered::object();
  out["id"] = record.id;
  out["provider"] = provider_id(record.provider);
  out["action"] = record.action;
  out["time_ms"] = record.time_ms;
  out["outcome"] = record.outcome;
  out["reference"] = record.reference ? Ordered(*record.reference) : Ordered(nullptr);
  if (record.origin) {
    Ordered origin = Ordered::object();
    origin["suggestion"] = record.origin->suggestion;
    origin["step"] = record.origin->step;
    out["origin"] = std::move(origin);
  }
  return out;
}

std::string action_record_to_json(const ActionRecord& record) {
  return base::json::to_compact_string(action_record_value(record));
}

}  // namespace corvalune::integrations
