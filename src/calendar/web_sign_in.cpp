/*
 * Signs a person in to Google or Microsoft through the browser and keeps that access going. Both
 * authorize functions run browser_callback for a one-time code, exchange it at the token endpoint,
 * check that calendar access was granted and fill a CalendarSignIn. The refresh functions later
 * trade the refresh token for a new access token and repeat the scope check. Google's account name
 * comes from a further request, Microsoft's from the ID token in the same reply. Nothing is saved
 * here: the caller receives the tokens and stores them.
 */
#include "calendar/web_sign_in.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "calendar/event_text.h"
#include "calendar/google_calendar.h"
#include "calendar/outlook_calendar.h"
#include "integrations/oauth_loopback.h"
#include "integrations/text_checks.h"

namespace corvalune::calendar {
namespace {

using Json = nlohmann::json;
namespace loopback = integrations::oauth_loopback;
namespace oauth = integrations::oauth;

// Byte caps for reply bodies. The same number goes to send_request and then to over_cap, so the
// two must be kept equal for one request.
constexpr std::size_t kMaxUserInfoBytes = 16'384;
constexpr std::size_t kMaxRevokeBytes = 65'536;
// Used when Remote has no closing flag. It is a namespace constant because the wait takes an
// existing flag, which must outlast the call.
const std::atomic<bool> kNeverClosing{false};

// A scope list's pieces, split at ASCII white space.
std::vector<std::string> split_scope(std::string_view text) {
  // Runs of white space count as one break and the ends are skipped, so "  openid  email " gives
  // "openid" and "email" and no empty piece. Empty or blank text gives no pieces.
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto begin = text.find_first_not_of(" \t\n\r\f\v", at);
    if (begin == std::string_view::npos) break;
    const auto end = text.find_first_of(" \t\n\r\f\v", begin);
    pieces.emplace_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return pieces;
}

// What the code exchange needs. The verifier and redirect address travel with the code because the
// token endpoint compares them with the challenge and address sent in the authorization request.
struct Callback {
  std::string code;
  std::string verifier;
  std::string redirect_uri;
};

// Listener, state and PKCE, the page in the browser, and the wait for the callback that carries our
// state. The main window comes back to the front only after a callback.
Result<Callback, oauth::TokenError> browser_callback(const Remote& remote, const loopback::ProviderNames& names,
                                  const AttemptCancelled& cancelled,
                                  const std::function<std::string(const loopback::Listener&, const std::string& state,
                                                                  const std::string& challenge)>& url_of) {
  // Listening starts before the page opens, so the browser has something to come back to, and the
  // redirect address in the URL is taken from this listener.
  auto listener = TRY(loopback::listen());
  const std::string state = TRY(oauth::random_token(24));
  const oauth::Pkce pkce = TRY(oauth::make_pkce());
  // Only the challenge goes into the browser's URL. The verifier stays in this process until the
  // exchange, so a code seen on its way through the browser cannot be redeemed without it.
  const std::string url = url_of(listener, state, pkce.challenge);
  // The page object is local to this lambda: it lives for the whole wait and is destroyed before
  // the main window is brought back.
  auto callback = [&] {
    auto page = oauth::open_authorization_page(remote.browser, names.brand, url);
    return loopback::wait_for_callback(listener, state, names, remote.closing ? *remote.closing : kNeverClosing,
                                       cancelled, remote.sign_in_limits);
  }();
  // A failed sign-in also counts when its error came by callback, for example when the person
  // declined on the provider's page. A wait that ended without one leaves the window where it is.
  if ((callback || callback.error().details.by_callback) && remote.browser.return_from_browser)
    remote.browser.return_from_browser();
  if (!callback) return fail(callback.error().code, std::move(callback.error().failure));
  return Callback{std::move(*callback), pkce.verifier, listener.redirect_uri};
}

// A code exchange that failed, as one sentence: what was being done, then the service's or the network
// library's own words, which a page in another language shows as the details.
Failure exchange_failure(std::string_view brand, const Failure& failure) {
  return Failure(base::sentence("exchange {0} authorization: {1}", brand, failure.sentence()),
                 "sign_in_exchange_failed");
}

Result<integrations::HttpClient> sign_in_client(const Remote& remote) {
  return integrations::oauth::http_client(remote.endpoints);
}

}  // namespace

// Turns a lifetime in seconds into an absolute time in milliseconds. With 3600 the result is now
// plus 3,600,000; with 0 the lower bound of 60 applies and it is now plus 60,000.
std::int64_t token_expiry_ms(std::uint64_t expires_in, std::int64_t now_ms) {
  // A lifetime beyond ten years is taken as ten years: the token is renewed long before either.
  constexpr std::uint64_t kLongest = 315'360'000;
  // Clamping comes before the signed cast and the multiplication. The largest product is
  // 315,360,000,000, which fits in 64 bits, whereas an unclamped value from the reply could
  // overflow.
  const std::uint64_t seconds = std::min(std::max<std::uint64_t>(expires_in, 60), kLongest);
  return now_ms + static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace corvalune::calendar

namespace corvalune::calendar::google {

const std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar.events.owned.readonly";
// Must contain kCalendarScope word for word, since scope_granted compares whole pieces. If one of
// the two were changed alone, replies that list their scopes would be refused.
const std::string_view kSignInScope = "openid email https://www.googleapis.com/auth/calendar.events.owned.readonly";

// A client without a secret still sends the field, with an empty value.
Form exchange_form(const integrations::OAuthClient& client, const std::string& code,
                   const std::string& code_verifier, const std::string& redirect_uri) {
  return {{"client_id", client.id},
          {"client_secret", client.secret.value_or("")},
          {"code", code},
          {"code_verifier", code_verifier},
          {"grant_type", "authorization_code"},
          {"redirect_uri", redirect_uri}};
}

// A reply without a scope counts as granted, because OAuth lets the server leave it out when it
// equals what was asked. A person can sign in yet leave calendar access unticked; the reply then
// lists scopes such as "openid email" and this returns false.
bool scope_granted(const std::optional<std::string>& scope) {
  if (!scope) return true;
  for (const std::string& piece : split_scope(*scope))
    if (piece == kCalendarScope) return true;
  return false;
}

Result<std::string> account_email(const Remote& remote, const std::string& access_token) {
  base::http::Request request;
  request.url = remote.endpoints.google_openid + "/v1/userinfo";
  request.headers.push_back("Authorization: Bearer " + access_token);
  auto response = send_request(remote, std::move(request), kMaxUserInfoBytes);
  if (!response) return fail(uncoded, fmt::format("read Google account identity: {}", response.error().text()));
  if (!response->success())
    return fail(uncoded, base::sentence("Google account identity returned HTTP {0}.", response->status));
  // Size and read errors are tested before parsing, so a body that was cut short is reported as
  // such and not as bad JSON.
  if (over_cap(*response, kMaxUserInfoBytes)) return fail(uncoded, "Google account identity was unexpectedly large.");
  if (response->read_error) return fail(uncoded, fmt::format("read Google account identity: {}", *response->read_error));
  auto document = base::json::parse(response->body);
  if (!document) return fail(uncoded, fmt::format("decode Google account identity: {}", document.error().text()));
  if (!document->is_object()) return fail(uncoded, "decode Google account identity: invalid type: expected struct GoogleUserInfo");
  // Absent or null passes as not stated; an explicit false is refused further down, and another
  // type is an error. The contains test matters because operator[] on a mutable document would
  // insert a missing member.
  const Json* verified = document->contains("email_verified") ? &(*document)["email_verified"] : nullptr;
  if (verified && !verified->is_null() && !verified->is_boolean())
    return fail(uncoded, "decode Google account identity: invalid type for `email_verified`: expected a boolean");
  if (verified && verified->is_boolean() && !verified->get<bool>()) return fail(uncoded, "Google account email is not verified.");
  constexpr std::string_view kOmitted = "Google account identity omitted a valid email address.";
  const Json* email = document->contains("email") ? &(*document)["email"] : nullptr;
  if (email && !email->is_null() && !email->is_string())
    return fail(uncoded, "decode Google account identity: invalid type for `email`: expected a string");
  // Absent and null end here with the same message; a wrong type has already been given its own
  // message above.
  if (!email || !email->is_string()) return fail(uncoded, std::string(kOmitted));
  auto clipped = truncate_chars(email->get<std::string>(), 254);
  // The tests run on the shortened text, so an address whose @ lies beyond the cut is refused
  // rather than kept as a fragment.
  if (!clipped || clipped->find('@') == std::string::npos || base::has_control_characters(*clipped))
    return fail(uncoded, std::string(kOmitted));
  return std::move(*clipped);
}

// Takes the whole path from browser to account name. A failure at one step ends it and returns no
// partial sign-in, even if Google has already issued tokens.
Result<CalendarSignIn> authorize(const Remote& remote, const AttemptCancelled& cancelled) {
  if (!remote.google) return fail(uncoded, "Google OAuth is not configured.");
  const integrations::OAuthClient& client = *remote.google;
  const loopback::ProviderNames names{.brand = "Google", .display_name = "Google Calendar"};
  const Callback callback = TRY(base::as_text(browser_callback(
      remote, names, cancelled, [&](const loopback::Listener& listener, const std::string& state,
                                    const std::string& challenge) {
        // Offline access asks for a refresh token. Google may leave that token out on a repeated
        // sign-in unless consent is asked for again, hence "consent" in the prompt;
        // "select_account" lets another slot take a different account.
        return fmt::format("{}/o/oauth2/v2/auth?{}", remote.endpoints.google_accounts,
                           integrations::form_encode({{"client_id", client.id},
                                                      {"redirect_uri", listener.redirect_uri},
                                                      {"response_type", "code"},
                                                      {"scope", std::string(kSignInScope)},
                                                      {"access_type", "offline"},
                                                      {"prompt", "consent select_account"},
                                                      {"code_challenge", challenge},
                                                      {"code_challenge_method", "S256"},
                                                      {"state", state}}));
      })));
  const integrations::HttpClient http = TRY(sign_in_client(remote));
  auto exchanged = integrations::oauth::post_form(
      http, remote.endpoints.google_oauth + "/token",
      exchange_form(client, callback.code, callback.verifier, callback.redirect_uri),
      "exchange Google authorization");
  if (!exchanged) return fail(exchange_failure("Google", exchanged.error().failure));
  const integrations::oauth::TokenReply& reply = *exchanged;
  // Tested before the refresh token, so a person who withheld calendar access is told about the
  // permission first.
  if (!scope_granted(reply.scope)) return fail(uncoded, std::string(kPermission));
  if (!reply.refresh_token || base::is_blank(*reply.refresh_token))
    return fail(uncoded, "Google did not return a refresh token. Remove Corvalune access in your Google account and connect "
                "again.");
  CalendarSignIn sign_in;
  sign_in.refresh_token = *reply.refresh_token;
  sign_in.access_token = reply.access_token;
  sign_in.expires_at_ms = token_expiry_ms(reply.expires_in, base::clock().unix_millis());
  // A second request, made with the access token just received. If it fails the sign-in fails,
  // unlike the Microsoft path, where the account may stay empty.
  sign_in.account = TRY(account_email(remote, reply.access_token));
  return sign_in;
}

// The error type carries a refusal code beside the text, so the caller can tell a lost permission
// from other failures. A reply without a new refresh token is accepted, as Google commonly lets
// the old one stay in use.
Result<oauth::TokenReply, oauth::TokenError> refresh(const Remote& remote, const std::string& refresh_token) {
  if (!remote.google) return fail(uncoded, "Google OAuth is not configured.");
  const integrations::HttpClient http = TRY(sign_in_client(remote));
  auto reply = TRY(integrations::oauth::post_form(http, remote.endpoints.google_oauth + "/token",
                                                  {{"grant_type", "refresh_token"},
                                                   {"client_id", remote.google->id},
                                                   {"client_secret", remote.google->secret.value_or("")},
                                                   {"refresh_token", refresh_token}},
                                                  "refresh authorization"));
  // The scope is checked on renewal too, since a successful reply can still lack calendar access.
  if (!scope_granted(reply.scope)) return fail(oauth::TokenRefusal::permission_refused, std::string(kPermission));
  return reply;
}

Result<void> revoke(const Remote& remote, const std::string& refresh_token) {
  base::http::Request request;
  request.method = "POST";
  request.url = remote.endpoints.google_oauth + "/revoke";
  // The token travels in the form body and not in the URL, where logs could record it.
  request.body = integrations::form_encode({{"token", refresh_token}});
  request.content_type = "application/x-www-form-urlencoded";
  auto response = send_request(remote, std::move(request), kMaxRevokeBytes);
  if (!response) return fail(uncoded, fmt::format("revoke Google authorization: {}", response.error().text()));
  if (over_cap(*response, kMaxRevokeBytes)) return fail(uncoded, "revoke Google authorization: response was unexpectedly large");
  if (response->read_error) return fail(uncoded, fmt::format("revoke Google authorization: read response: {}", *response->read_error));
  if (response->success()) return {};
  auto error = integrations::oauth::OAuthErrorResponse::parse(response->body);
  // A token Google no longer knows has nothing left to revoke, so revoking twice succeeds.
  if (error && error->error == "invalid_token") return {};
  // When the reply has no readable error, or the error yields no summary, control falls through to
  // the message with the HTTP status.
  if (error)
    if (auto summary = integrations::oauth::error_summary(error->error, error->error_description))
      return fail(uncoded, fmt::format("revoke Google authorization: {}", *summary));
  return fail(uncoded, fmt::format("revoke Google authorization: HTTP {}", response->status));
}

}  // namespace corvalune::calendar::google

namespace corvalune::calendar::microsoft {

// Without offline_access Microsoft issues no refresh token, which authorize treats as a failure.
// The openid, profile and email scopes bring the ID token and the claims read from it.
const std::string_view kSignInScope = "openid profile email offline_access https://graph.microsoft.com/Calendars.Read";

// Two refusals get fixed texts of their own; the other codes keep the failure they came with. The
// cases are listed without a default so that compilers can point out a new code.
Failure explain_error(oauth::TokenError error) {
  switch (error.code) {
    case oauth::TokenRefusal::admin_required:
      return Failure(uncoded, std::string(kAdminRequired));
    case oauth::TokenRefusal::permission_refused:
      return Failure(uncoded, std::string(kPermission));
    case oauth::TokenRefusal::other:
    case oauth::TokenRefusal::sign_in_again:
    case oauth::TokenRefusal::rate_limited:
    case oauth::TokenRefusal::unreachable:
      break;
  }
  return std::move(error.failure);
}

// The result is the refusal text, so an empty optional means access is fine, the reverse of
// Google's scope_granted. A reply without a scope passes here as well.
std::optional<std::string> check_calendar_scope(const integrations::oauth::TokenReply& reply) {
  if (!reply.scope) return std::nullopt;
  for (const std::string& piece : split_scope(*reply.scope)) {
    // Microsoft may list a scope with or without its resource prefix. What follows the last slash
    // is compared in lower case, so "Calendars.Read" matches both ways. Write access is accepted
    // because it includes reading.
    const auto slash = piece.rfind('/');
    const std::string name = base::ascii_lower(slash == std::string::npos ? piece : piece.substr(slash + 1));
    if (name == "calendars.read" || name == "calendars.readwrite") return std::nullopt;
  }
  return std::string(kPermission);
}

Result<CalendarSignIn> authorize(const Remote& remote, const AttemptCancelled& cancelled) {
  if (!remote.microsoft_client_id) return fail(uncoded, "Outlook Calendar is not configured in this build.");
  const std::string& client_id = *remote.microsoft_client_id;
  const loopback::ProviderNames names{.brand = "Microsoft", .display_name = "Outlook Calendar"};
  auto callback = browser_callback(
      remote, names, cancelled, [&](const loopback::Listener& listener, const std::string& state,
                                    const std::string& challenge) {
        // The query response mode puts the code in the request the listener receives; a browser
        // does not send a URL fragment to the server.
        return fmt::format("{}/common/oauth2/v2.0/authorize?{}", remote.endpoints.microsoft_login,
                           integrations::form_encode({{"client_id", client_id},
                                                      {"response_type", "code"},
                                                      {"redirect_uri", listener.redirect_uri},
                                                      {"response_mode", "query"},
                                                      {"scope", std::string(kSignInScope)},
                                                      {"prompt", "select_account"},
                                                      {"code_challenge", challenge},
                                                      {"code_challenge_method", "S256"},
                                                      {"state", state}}));
      });
  // Refusals can arrive through the browser as well as from the token endpoint, so both paths go
  // through explain_error.
  if (!callback) return fail(explain_error(std::move(callback).error()));
  const integrations::HttpClient http = TRY(sign_in_client(remote));
  // Kept in a variable because the https test below must look at the very address the reply came
  // from.
  const std::string token_url = remote.endpoints.microsoft_login + "/common/oauth2/v2.0/token";
  auto reply = integrations::oauth::post_form(http, token_url,
                                              {{"client_id", client_id},
                                               {"scope", std::string(kSignInScope)},
                                               {"code", callback->code},
                                               {"redirect_uri", callback->redirect_uri},
                                               {"grant_type", "authorization_code"},
                                               {"code_verifier", callback->verifier}},
                                              "exchange Microsoft authorization");
  if (!reply) {
    oauth::TokenError error = std::move(reply).error();
    // Only the text is replaced and the code survives, so explain_error can still choose by it.
    // Admin and permission refusals get their fixed text, the others show this wrapped one.
    error.failure = exchange_failure("Microsoft", error.failure);
    return fail(explain_error(std::move(error)));
  }
  if (auto refused = check_calendar_scope(*reply)) return fail(uncoded, std::move(*refused));
  CalendarSignIn sign_in;
  // The ID token is read without its signature, so only one that came straight from the token endpoint
  // over TLS that verified the endpoint's certificate is believed; any other gives no account name.
  if (reply->id_token && token_url.starts_with("https://")) {
    // A token that does not decode is no error: the sign-in goes on without addresses or a display
    // name.
    if (auto claims = microsoft_auth::decode_id_token(*reply->id_token, client_id)) {
      sign_in.addresses = claims->addresses;
      sign_in.display_name = claims->name;
    }
  }
  if (!reply->refresh_token || base::is_blank(*reply->refresh_token)) return fail(uncoded, std::string(kNoRefreshToken));
  sign_in.refresh_token = *reply->refresh_token;
  sign_in.access_token = reply->access_token;
  sign_in.expires_at_ms = token_expiry_ms(reply->expires_in, base::clock().unix_millis());
  // The first address is the preferred_username when that is a usable address, otherwise the email
  // claim. With neither, the account stays unset and the sign-in still succeeds.
  if (!sign_in.addresses.empty()) sign_in.account = sign_in.addresses.front();
  return sign_in;
}

// The reply is returned whole because Microsoft may send a replacement refresh token with it,
// which the caller needs to see.
Result<oauth::TokenReply, oauth::TokenError> refresh(const Remote& remote, const std::string& refresh_token) {
  if (!remote.microsoft_client_id) return fail(uncoded, "Outlook Calendar is not configured in this build.");
  const integrations::HttpClient http = TRY(sign_in_client(remote));
  auto reply = TRY(integrations::oauth::post_form(http, remote.endpoints.microsoft_login + "/common/oauth2/v2.0/token",
                                                  {{"client_id", *remote.microsoft_client_id},
                                                   {"scope", std::string(kSignInScope)},
                                                   {"refresh_token", refresh_token},
                                                   {"grant_type", "refresh_token"}},
                                                  "refresh Microsoft authorization"));
  if (auto refused = check_calendar_scope(reply))
    return fail(oauth::TokenRefusal::permission_refused, std::move(*refused));
  return reply;
}

}  // namespace corvalune::calendar::microsoft

namespace corvalune::calendar::microsoft_auth {

// Reads the middle part of a token shaped header.payload.signature. The signature is not checked
// here, so the caller must know where the token came from. Text without a dot gives nothing.
std::optional<Claims> decode_id_token(std::string_view id_token, std::string_view client_id) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  // With no second dot, find returns npos and the rest is kept whole, so "a.b" and "a.b.c" both
  // yield "b".
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = base::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto document = base::json::parse(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  // A claim that is not a string reads as absent, so an audience given as an array is refused
  // below.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto found = document->find(name);
    if (found == document->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto audience = text("aud");
  // The audience names the application a token was issued for; one meant for another client is
  // ignored.
  if (!audience || *audience != client_id) return std::nullopt;
  Claims claims;
  // The order decides which address authorize shows as the account. A preferred_username need not
  // be an address, so both claims pass through email_candidate, and the search keeps one entry
  // when both give the same result.
  for (const char* name : {"preferred_username", "email"}) {
    if (auto value = text(name))
      if (auto address = microsoft::email_candidate(*value))
        if (std::find(claims.addresses.begin(), claims.addresses.end(), *address) == claims.addresses.end())
          claims.addresses.push_back(std::move(*address));
  }
  if (auto name = text("name")) claims.name = truncate_chars(*name, 180);
  return claims;
}

}  // namespace corvalune::calendar::microsoft_auth
