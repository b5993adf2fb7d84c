#pragma once
// What the web calendars (Google and Outlook) need of the application: where the services are, the OAuth
// clients, the keychain that keeps each slot's saved sign-in, the browser for sign-ins, and the one
// request helper of the calendar reads with its own body caps.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "integrations/errors.h"
#include "integrations/http.h"
#include "integrations/oauth_loopback.h"
#include "platform/keychain.h"

namespace corvalune::calendar {

struct Remote {
  integrations::Endpoints endpoints;
  // The Google client (identifier and secret); none when this build cannot use Google.
  std::optional<integrations::OAuthClient> google;
  // The Microsoft public client's identifier; none when this build has none.
  std::optional<std::string> microsoft_client_id;
  std::shared_ptr<platform::Keychain> keychain;
  integrations::oauth::BrowserHost browser;
  // Set when the application exits: a sign-in waiting for the browser ends at once.
  const std::atomic<bool>* closing = nullptr;
  integrations::oauth_loopback::WaitLimits sign_in_limits = {};
  // Forgets the integrations' saved Google Calendar connection of `account` (only that one); set by
  // assembly. Errors (an integrations failure, with its code) make the Google disconnect fail before
  // anything changes.
  std::function<Result<void>(const std::optional<std::string>& account)>
      forget_google_calendar_action;
};

// A request of the calendar: the sign-in client's time-out and user agent, the test CA when one is set,
// and the body read up to `cap` bytes (one byte more marks it as too large).
Result<base::http::Response> send_request(const Remote& remote, base::http::Request request, std::size_t cap);

// Whether a reply's body is over `cap`: a declared exact length above it, or more bytes read.
bool over_cap(const base::http::Response& response, std::size_t cap);

// "200 OK", "799 <unknown status code>".
std::string http_status_text(int status);

// "decode response: {}".
std::string decode_error_text(std::string_view error);

}  // namespace corvalune::calendar
