#pragma once
// The Google actions client: the OAuth client and refresh form shared with the calendar sign-in, and the
// four Google action kinds (a Calendar event, a Gmail message, a Google Doc, a Chat message) checked and
// turned into their exact request, completed with an access token refreshed from the stored grant and
// checked against the granted scopes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment_fwd.h"
#include "integrations/http.h"
#include "integrations/prepared_request.h"
#include "integrations/records.h"

namespace corvalune::integrations::google {

// The client id and secret, or none when no secret can be had (callers answer "google_unavailable").
std::optional<OAuthClient> client_config(const base::Environment& environment);

// The scope string a kind needs among the grant's scopes ("calendar.events.owned" and so on after the
// prefix; the Chat one holds two scopes separated by one space).
std::string required_scope(const Endpoints& endpoints, ReplyKind::Kind kind);

// Nothing, or "invalid_input": at most 50 well-formed addresses, no two equal ignoring ASCII case.
Result<void> check_email_list(const std::vector<std::string>& addresses);

struct CalendarDraft {
  std::string title;
  std::string text;
  std::string start;  // RFC 3339 with offset
  std::string end;
  std::vector<std::string> attendees;
  bool meet = false;
};
struct GmailDraft {
  std::vector<std::string> to;
  std::string subject;
  std::string text;
};
struct DocsDraft {
  std::string title;
  std::string text;
};
struct ChatDraft {
  std::string text;
  std::string space;  // "spaces/…"
};

// The Message-ID's domain part.
inline constexpr std::string_view kMessageIdDomain = "corvalune.local";

// Each kind's checks and exact request (no destination label or token yet). Errors: "invalid_input".
Result<PreparedRequest> calendar_request(const Endpoints& endpoints, const CalendarDraft& draft,
                                           std::string_view action_id);
Result<PreparedRequest> gmail_request(const Endpoints& endpoints, const GmailDraft& draft,
                                        std::string_view action_id);
Result<PreparedRequest> docs_request(const Endpoints& endpoints, const DocsDraft& draft,
                                       std::string_view action_id);
Result<PreparedRequest> chat_request(const Endpoints& endpoints, const ChatDraft& draft);

// Completes a prepared Google request: refreshes an access token from the grant, checks the granted
// scopes, names the destination and sets the bearer token. Errors: "not_connected", "google_unavailable",
// "connection_failed", "authorization_failed", "authorization_permission", and for Chat the space lookup's.
Result<void> complete(PreparedRequest& request, const std::optional<GoogleGrant>& grant,
                        const base::Environment& environment, const Endpoints& endpoints);

// Pieces of the above, for their callers and tests.
std::string subject_header(std::string_view subject);
std::vector<std::string> split_lines(std::string_view text, std::size_t size);
bool is_space_name(std::string_view text);

}  // namespace corvalune::integrations::google

namespace corvalune::integrations::oauth {

// "client_id", "client_secret", "refresh_token", "grant_type"="refresh_token", in this order.
std::vector<std::pair<std::string, std::string>> refresh_form(const OAuthClient& client,
                                                              std::string_view refresh_token);

}  // namespace corvalune::integrations::oauth
