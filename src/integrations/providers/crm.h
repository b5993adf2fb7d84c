#pragma once
// The CRM side of the integrations: the record types of HubSpot and Salesforce, the record search behind
// `crm_search`, and the preparation of a `crm_activity` draft (a task or a note attached to an existing
// record) into its exact request, after the record has been looked up and the account checked.
//
// Nothing is cached: every search and every preview asks again (HubSpot's account check, Salesforce's
// client-credentials token). Every call blocks while it waits for the network.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "integrations/draft.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/prepared_request.h"

namespace corvalune::integrations::providers {

// The value saved under `key`; missing or empty gives "invalid_input".
Result<std::string> required_field(const std::map<std::string, std::string>& fields, std::string_view key);

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

struct CrmRecordType {
  std::string object;  // HubSpot: the object path segment; Salesforce: the sObject
  std::string key;     // HubSpot: the name properties; Salesforce: the id key prefix
};

struct CrmSearchResult {
  std::string id;
  std::string name;
  std::string detail;
  bool operator==(const CrmSearchResult&) const = default;
};

Result<CrmRecordType> record_type(bool is_salesforce, std::string_view type);
// "&", "<", ">", '"', "'" as entities and each line feed as "<br>".
std::string html_text(std::string_view text);

Result<std::string> hubspot_portal_check(const HttpClient& client, const Endpoints& endpoints,
                                           const Connection& connection);
std::vector<CrmSearchResult> hubspot_search_results(const nlohmann::json& reply, std::string_view object);
std::vector<std::string> hubspot_name_parts(const nlohmann::json& reply, std::string_view key);
Result<std::int64_t> hubspot_association_type(const nlohmann::json& reply);
nlohmann::json hubspot_activity_body(std::string_view kind, std::string_view record_id, std::int64_t type_id,
                                     std::string_view title, std::string_view text,
                                     std::string_view timestamp);

// Where an org's requests go: its own origin, unless tests redirected every org.
std::string salesforce_base(const Endpoints& endpoints, std::string_view instance);
Result<std::string> salesforce_token(const HttpClient& client, const Endpoints& endpoints,
                                       const Connection& connection, std::string_view instance);
std::vector<CrmSearchResult> salesforce_search_results(const nlohmann::json& reply, std::string_view object,
                                                       std::string_view prefix);
nlohmann::json salesforce_activity_body(const Endpoints& endpoints, std::string_view kind,
                                        std::string_view object, std::string_view record_id,
                                        std::string_view title, std::string_view text, std::string_view due);

// The current time as RFC 3339 in UTC with "+00:00" and no more fraction digits than it needs.
std::string note_timestamp(std::int64_t unix_millis);
// A valid calendar date written YYYY-MM-DD.
bool is_plain_date(std::string_view text);

// The `crm_search` work. Errors: "invalid_input", "storage_unavailable", "not_connected", the calls'.
Result<std::vector<CrmSearchResult>> search_records(IntegrationManager& manager, const Endpoints& endpoints,
                                                      IntegrationProvider provider, std::string_view type,
                                                      std::string_view query);

// The CRM branch of preparing a draft: fills `request` (label, URL, token, body, reply kind, fields).
Result<void> prepare_activity(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                                PreparedRequest& request);

}  // namespace corvalune::integrations::providers::crm
