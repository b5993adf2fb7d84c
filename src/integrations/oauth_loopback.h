#pragma once
// The browser sign-in every OAuth connection uses: the authorization-code grant with PKCE and a redirect
// back to a one-shot HTTP listener on 127.0.0.1. The caller builds the provider's authorization URL,
// exchanges the returned code and stores the result; this part makes the state and PKCE values, listens,
// opens the page in the user's browser (offering the link inside the application when no browser opens),
// waits for the callback with its deadline and cancellation, and answers the browser with a small page.
//
// Any request that carries "state", "code" or "error" is the callback, whatever its path; one whose state
// is not exactly the one we sent ends the attempt with an error and is never taken for a code. Other
// requests (the browser's favicon) are answered 404 and the wait goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/detailed_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "integrations/token_refusal.h"

namespace corvalune::integrations::oauth {

// `bytes` random bytes as URL-safe Base64 without padding; "generate OAuth verifier: {}" on failure.
Result<std::string> random_token(std::size_t bytes);

struct Pkce {
  std::string verifier;   // 64 characters
  std::string challenge;  // 43 characters: SHA-256 of the verifier, URL-safe Base64; method "S256"
};
Result<Pkce> make_pkce();
std::string pkce_challenge(std::string_view verifier);

// What a sign-in needs of the application.
struct BrowserHost {
  // Opens a URL in the user's default browser.
  std::function<Result<void>(std::string_view url)> open_url;
  // Emits "corvalune://browser-link" with this payload to the main window.
  std::function<void(std::string payload_json)> emit_to_main;
  // Brings the main window to the front (on the main thread, later).
  std::function<void()> return_from_browser;
};

// {"brand","url","offered"} to the main window; a failure to emit is ignored.
void emit_browser_link(const BrowserHost& host, std::string_view brand, std::string_view url, bool offered);

// Held until the wait for the callback has ended; releasing it withdraws a link that was offered.
class PendingAuthorization {
 public:
  PendingAuthorization(const BrowserHost& host, std::string brand, std::optional<std::string> offered_link);
  ~PendingAuthorization();
  PendingAuthorization(const PendingAuthorization&) = delete;
  PendingAuthorization& operator=(const PendingAuthorization&) = delete;
  bool offered() const { return offered_link_.has_value(); }

 private:
  const BrowserHost& host_;
  std::string brand_;
  std::optional<std::string> offered_link_;
};

// Opens the URL; when the browser cannot be opened, writes "[corvalune] {brand} sign-in page did not open:
// {why}" and offers the link to the main window. Never fails.
std::unique_ptr<PendingAuthorization> open_authorization_page(const BrowserHost& host, std::string brand,
                                                              const std::string& url);

}  // namespace corvalune::integrations::oauth

namespace corvalune::integrations::oauth_loopback {

inline constexpr std::string_view kCallbackPath = "/oauth/callback";

struct Listener {
  base::UniqueFd socket;
  std::uint16_t port = 0;
  std::string redirect_uri;  // "http://127.0.0.1:{port}/oauth/callback"
};

// A non-blocking listening socket on 127.0.0.1 with a port the system chooses.
Result<Listener> listen();

struct ProviderNames {
  std::string brand;         // "Atlassian": in messages and the browser-link event
  std::string display_name;  // "Jira": on the failure page
};

struct WaitLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(900)};
  // The longest the wait goes without looking at `closing` and `cancelled`.
  std::chrono::milliseconds poll{100};
  // The longest one connection may take, from its acceptance, to send its whole request line, however
  // it trickles; it is then dropped unanswered.
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(5)};
};

// How a wait that ended without a code came to its end: by a callback (another state, the provider
// refused, or the code was missing), which is when the caller brings the main window back.
struct WaitEnding {
  bool by_callback = false;
  friend bool operator==(const WaitEnding&, const WaitEnding&) = default;
};
// A wait that ended without a code: the kind of the provider's refusal, where it refused, and the sentence
// a page shows, with the code of its kind (kSignIn… below) where a page can act on one.
using WaitError = DetailedError<oauth::TokenRefusal, WaitEnding>;

// The codes of the ends of a wait a person brought about or can change, each with its sentence.
inline constexpr std::string_view kSignInStateMismatch = "sign_in_state_mismatch";
inline constexpr std::string_view kSignInRefused = "sign_in_refused";
inline constexpr std::string_view kSignInCodeMissing = "sign_in_code_missing";
inline constexpr std::string_view kSignInCancelled = "sign_in_cancelled";
inline constexpr std::string_view kSignInClosing = "sign_in_closing";
inline constexpr std::string_view kSignInTimedOut = "sign_in_timed_out";

// Waits for the callback that carries `expected_state` and gives its code. Connections are read side by
// side, so a client that holds one open or trickles its request delays no other. Ends early when
// `closing` is set or `cancelled` answers true (seen within `poll`), or at the deadline.
Result<std::string, WaitError> wait_for_callback(const Listener& listener, std::string_view expected_state,
                                                 const ProviderNames& names, const std::atomic<bool>& closing,
                                                 const std::function<bool()>& cancelled,
                                                 const WaitLimits& limits = {});

// What the bytes a client sent so far ask of the wait.
struct CallbackRequest {
  enum class Kind {
    incomplete,    // no line end yet: read on
    dropped,       // not a request line (too long, not UTF-8, no target): closed unanswered
    side_request,  // none of the callback's keys: answered 404, and the wait goes on
    code,          // the callback with our state and a code: `text` is the code
    error,         // a callback that ends the attempt: `failure` says why, and `text` is its English
  };
  Kind kind = Kind::incomplete;
  std::string text;
  ::corvalune::Failure failure;
  oauth::TokenRefusal refusal = oauth::TokenRefusal::other;
};

// Reads the request line at the start of `received` (the rest of the request is never looked at) and its
// query as form pairs, the last of a repeated key counting.
CallbackRequest read_callback_request(std::string_view received, std::string_view expected_state,
                                      const ProviderNames& names);

// The page the browser is answered with (exposed for tests).
std::string callback_page(bool success, const ProviderNames& names);

}  // namespace corvalune::integrations::oauth_loopback
