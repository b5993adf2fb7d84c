// The readers of OAuth token endpoints: the first byte picks the HTTP status class, the rest is the body,
// read as a token reply, as an error reply, as an Atlassian token reply and as its site list. No error
// text may carry the access token the body names.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "integrations/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = corvalune::integrations::oauth;
  namespace jira = corvalune::integrations::jira;
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 302, 400, 401, 404, 429, 500, 599};
  corvalune::base::http::Response response;
  response.status = kStatuses[data[0] % 10];
  response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  auto reply = oauth::request_token(response, "exchange Test authorization");
  if (!reply && !reply.error().message().starts_with("exchange Test authorization: ")) __builtin_trap();
  (void)oauth::OAuthErrorResponse::parse(response.body);
  if (auto parsed = corvalune::base::json::parse(response.body)) {
    (void)jira::read_token_reply(*parsed, true);
    (void)jira::read_token_reply(*parsed, false);
    for (const auto& site : jira::accessible_sites(*parsed)) {
      if (site.url.ends_with('/') || !site.url.starts_with("https://")) __builtin_trap();
    }
    // A successful reply's decode failure never quotes the token it read.
    if (response.success() && !reply && parsed->is_object() && parsed->contains("access_token") &&
        (*parsed)["access_token"].is_string()) {
      const auto& token = (*parsed)["access_token"].get_ref<const std::string&>();
      if (token.size() >= 8 && reply.error().message().find(token) != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
