#include "integrations/providers/requests.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {

Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url,
                                const std::optional<std::string>& token) {
  base::http::Request request;
  request.url = url;
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  auto response = client.send(std::move(request));
  if (!response) return fail(std::string(errors::kConnectionFailed));
  if (!response->success())
    return fail(refusal(errors::kConnectionRejected, response->body, {token.value_or("")}));
  const std::string body = TRY(read_body_limited(*response));
  auto parsed = base::json::parse(body);
  if (!parsed) return fail(std::string(errors::kInvalidResponse));
  return std::move(*parsed);
}

std::optional<std::string> display_name(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed(base::trim(*text));
  if (trimmed.empty() || !checked_text(trimmed, 200, false)) return std::nullopt;
  return trimmed;
}

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

std::optional<std::string> salesforce_record_id(const std::optional<std::string>& text) {
  if (!text || (text->size() != 15 && text->size() != 18)) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isalnum(c); }))
    return std::nullopt;
  return text;
}

}  // namespace corvalune::integrations::providers::crm
