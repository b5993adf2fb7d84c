#pragma once
// The check of a saved connection's label, secret and fields that every provider shares, run before a
// connection is saved and whenever one is used.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/oauth.h"
#include "integrations/records.h"

namespace corvalune::integrations::providers {

// Nothing, or "invalid_input". Changes nothing.
Result<void> validate_fields(IntegrationProvider provider, const Connection& connection);

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

// The host suffix of Salesforce My Domain addresses.
inline constexpr std::string_view kMyDomainSuffix = ".my.salesforce.com";
// "https://" and the org's normalised host, or "invalid_input".
Result<std::string> salesforce_instance(std::string_view site);

}  // namespace corvalune::integrations::providers::crm

namespace corvalune::integrations::providers::jira_sites {

// The sites saved in a Jira connection's "sites" field; entries that fail the site rules are skipped.
std::vector<jira::JiraSite> parse_sites(const std::map<std::string, std::string>& fields);

}  // namespace corvalune::integrations::providers::jira_sites
