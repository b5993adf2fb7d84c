#pragma once
// The saved connections and the action history of the integrations, and their two JSON documents:
// connections.json (the `Configuration`) and actions.json (a list of `ActionRecord`). Both are written
// compactly with a fixed key order and read strictly (unknown keys skipped; duplicates, missing or
// wrongly typed members and trailing text refused).

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::integrations {

// Declaration order is also the sort order of connections in connections.json.
enum class IntegrationProvider : std::uint8_t {
  slack,
  jira,
  google_calendar,
  gmail,
  google_docs,
  whatsapp,
  telegram,
  teams,
  google_chat,
  hubspot,
  salesforce,
};

inline constexpr IntegrationProvider kAllProviders[] = {
    IntegrationProvider::slack,    IntegrationProvider::jira,        IntegrationProvider::google_calendar,
    IntegrationProvider::gmail,    IntegrationProvider::google_docs, IntegrationProvider::whatsapp,
    IntegrationProvider::telegram, IntegrationProvider::teams,       IntegrationProvider::google_chat,
    IntegrationProvider::hubspot,  IntegrationProvider::salesforce};

std::string_view provider_id(IntegrationProvider provider);
// Reads a provider identifier; any other word fails with the reader's unknown-variant error.
Result<IntegrationProvider> parse_provider(std::string_view id);
// The four providers that share the one Google grant.
bool uses_google_grant(IntegrationProvider provider);

struct Connection {
  std::string label;
  std::map<std::string, std::string> fields;  // ascending byte order, as written
  std::string secret;
  bool enabled = true;
  bool operator==(const Connection&) const = default;
};

struct GoogleGrant {
  std::string refresh_token;
  std::string account;
  std::vector<std::string> scopes;
  bool operator==(const GoogleGrant&) const = default;
};

struct Configuration {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;
  std::map<IntegrationProvider, Connection> connections;
  std::optional<GoogleGrant> google;
  bool operator==(const Configuration&) const = default;
};

struct ActionOrigin {
  std::string suggestion;
  std::uint64_t step = 0;
  bool operator==(const ActionOrigin&) const = default;
};

struct ActionRecord {
  std::string id;
  IntegrationProvider provider = IntegrationProvider::slack;
  std::string action;
  std::int64_t time_ms = 0;
  std::string outcome;
  std::optional<std::string> reference;
  std::optional<ActionOrigin> origin;
  bool operator==(const ActionRecord&) const = default;
};

inline constexpr std::size_t kMaxHistory = 100;
// The largest document either file may hold, on writing and on reading.
inline constexpr std::size_t kMaxDocumentBytes = 98'304;

std::string configuration_to_json(const Configuration& configuration);
// Any version 0..255 reads; the store accepts only 1.
Result<Configuration> configuration_from_json(std::string_view text);

std::string history_to_json(const std::vector<ActionRecord>& history);
// At most kMaxHistory records.
Result<std::vector<ActionRecord>> history_from_json(std::string_view text);

// One record as the snapshot and the history document write it, and that as compact JSON.
nlohmann::ordered_json action_record_value(const ActionRecord& record);
std::string action_record_to_json(const ActionRecord& record);

}  // namespace corvalune::integrations
