/*
 * Wraps the shared JSON lookup with one fixed set of refusal codes, and filters two kinds of text
 * taken from replies. The filters give nullopt for missing or unfit text, so a caller handles both
 * cases alike.
 */
#include "integrations/providers/requests.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {

Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url,
                                  const std::optional<std::string>& token) {
  // Every refusal reads as the service turning the request away, with its reason.
  static constexpr GetRefusals::Code kRejected{errors::kConnectionRejected, true};
  // Each field carries the same code, so callers cannot tell a 401 from a 404 by the code.
  static constexpr GetRefusals kAnyRefusal{.bad_request = kRejected,
                                           .unauthorized = kRejected,
                                           .forbidden = kRejected,
                                           .throttled = kRejected,
                                           .other = kRejected};
  return integrations::get_json(client, url, token, kAnyRefusal);
}

std::optional<std::string> display_name(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimming comes first, so surrounding blanks do not count towards the 200 units.
  const std::string trimmed(base::trim(*text));
  if (trimmed.empty() || !checked_text(trimmed, 200, false)) return std::nullopt;
  return trimmed;
}

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

// Does not trim or check a prefix, unlike salesforce_created_id, which demands one. A text of 16
// characters is refused, and an accepted one keeps its letter case.
std::optional<std::string> salesforce_record_id(const std::optional<std::string>& text) {
  if (!text || (text->size() != 15 && text->size() != 18)) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isalnum(c); }))
    return std::nullopt;
  return text;
}

}  // namespace corvalune::integrations::providers::crm
