#pragma once
// The authenticated JSON lookup that provider preparation and the execute step's pre-check use, and two
// small readers of values from provider replies.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/http.h"

namespace corvalune::integrations::providers {

// GETs `url` (with "Authorization: Bearer …" when a token is given) and reads the reply as JSON:
// "connection_failed" without a reply, "connection_rejected" for a status outside 200..299 (the body is
// not read), the body reader's codes, "invalid_response" for a body that is not JSON.
Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url,
                                  const std::optional<std::string>& token);

// The trimmed text when it is not blank and passes the single-line check with 200 UTF-16 units.
std::optional<std::string> display_name(const std::optional<std::string>& text);

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

// The text when it is 15 or 18 ASCII letters or digits.
std::optional<std::string> salesforce_record_id(const std::optional<std::string>& text);

}  // namespace corvalune::integrations::providers::crm
