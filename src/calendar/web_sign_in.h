#pragma once
// Signing a web calendar slot in through the browser (authorization code with PKCE and the loopback
// redirect), the token helpers the slot fetch shares, and the Microsoft ID-token and error helpers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "calendar/remote.h"
#include "integrations/oauth.h"

namespace corvalune::calendar {

struct CalendarSignIn {
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at_ms = 0;
  std::optional<std::string> account;
  std::vector<std::string> addresses;
  std::optional<std::string> display_name;
};

// Answers true once the attempt is no longer the slot's current one.
using AttemptCancelled = std::function<bool()>;

// The expiry of a fresh access token: now + the larger of expires_in and 60 s.
std::int64_t token_expiry_ms(std::uint64_t expires_in, std::int64_t now_ms);

}  // namespace corvalune::calendar

namespace corvalune::calendar::google {

// "openid email https://www.googleapis.com/auth/calendar.events.owned.readonly".
extern const std::string_view kSignInScope;
extern const std::string_view kCalendarScope;

using Form = std::vector<std::pair<std::string, std::string>>;
Form exchange_form(const integrations::OAuthClient& client, const std::string& code,
                   const std::string& code_verifier, const std::string& redirect_uri);
// The account's e-mail from the userinfo endpoint.
Result<std::string> account_email(const Remote& remote, const std::string& access_token);
// Whether a token reply's scope list (when it has one) grants the calendar events scope.
bool scope_granted(const std::optional<std::string>& scope);
Result<CalendarSignIn> authorize(const Remote& remote, const AttemptCancelled& cancelled);
// The refresh of a slot's access token; the failure texts of the slot fetch, with sign_in_again when the
// grant is gone and permission_refused when the calendar permission is no longer granted.
Result<integrations::oauth::TokenReply, integrations::oauth::TokenError> refresh(const Remote& remote,
                                                                                 const std::string& refresh_token);
// Revokes a refresh token; an already invalid token counts as revoked.
Result<void> revoke(const Remote& remote, const std::string& refresh_token);

}  // namespace corvalune::calendar::google

namespace corvalune::calendar::microsoft {

extern const std::string_view kSignInScope;
inline constexpr std::string_view kAdminRequired =
    "Your organization must approve Corvalune before it can read Outlook Calendar. Ask your IT administrator, "
    "then connect again.";
inline constexpr std::string_view kNoRefreshToken =
    "Microsoft did not return a refresh token. Connect Outlook Calendar again.";

// The sentence for a refused sign-in: the administrator's or the permission's when that is the kind,
// else the failure as it came.
Failure explain_error(integrations::oauth::TokenError error);
// None, or the permission text.
std::optional<std::string> check_calendar_scope(const integrations::oauth::TokenReply& reply);
Result<CalendarSignIn> authorize(const Remote& remote, const AttemptCancelled& cancelled);
Result<integrations::oauth::TokenReply, integrations::oauth::TokenError> refresh(const Remote& remote,
                                                                                 const std::string& refresh_token);

}  // namespace corvalune::calendar::microsoft

namespace corvalune::calendar::microsoft_auth {

struct Claims {
  std::vector<std::string> addresses;
  std::optional<std::string> name;
};
// The claims of an ID token's payload, read without checking its signature: only for a token that came
// straight from the token endpoint over verified TLS. None when the audience is not `client_id`.
std::optional<Claims> decode_id_token(std::string_view id_token, std::string_view client_id);

}  // namespace corvalune::calendar::microsoft_auth
