#pragma once
// Fake Google Calendar and Microsoft Graph services (with their sign-in and token endpoints) on one fake
// OAuth server over HTTPS with the test CA. They keep a list of events each and answer the calendar reads
// from the request: the time window of the query, ordered by start, cut at the page size the request
// asks for; every read must carry an access token the fake issued and has not expired (401 otherwise).
// One-off failures (429 with Retry-After, 500 …) are queued on the server.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_oauth_server.h"

namespace corvalune::testing {

struct FakeAttendee {
  std::string email;
  std::string name;
  std::string response = "accepted";  // Google's words; Graph's are derived
  bool self = false;
};

struct FakeEvent {
  std::string id;
  std::string uid;
  std::string title;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string join_url;  // empty: no online meeting
  std::string description;
  std::vector<FakeAttendee> attendees;
  bool cancelled = false;
};

class FakeCalendars {
 public:
  explicit FakeCalendars(FakeOAuthServer& server);
  FakeCalendars(const FakeCalendars&) = delete;
  FakeCalendars& operator=(const FakeCalendars&) = delete;

  void set_google_events(std::vector<FakeEvent> events);
  void set_graph_events(std::vector<FakeEvent> events);
  void set_google_account(std::string email);
  // The Microsoft account (the calendar owner and the ID token's username) and its display name.
  void set_microsoft_account(std::string email, std::string name);
  // The ID token's audience (the Microsoft client identifier the application uses).
  void set_microsoft_client_id(std::string client_id);
  // Scope texts of the token replies; none leaves the member out.
  void set_google_scope(std::optional<std::string> scope);
  // Every access token issued so far stops working (the next read answers 401).
  void expire_access_tokens();
  // Refresh tokens are refused from now on with invalid_grant.
  void revoke_refresh_tokens();

  static std::string unsigned_id_token(const std::string& audience, const std::string& username,
                                       const std::string& name);

 private:
  std::optional<FakeOAuthServer::Reply> route(const FakeOAuthServer::Recorded& request);
  FakeOAuthServer::Reply token_reply(const FakeOAuthServer::Recorded& request, bool microsoft);
  bool authorized(const FakeOAuthServer::Recorded& request);
  FakeOAuthServer::Reply google_events(const FakeOAuthServer::Recorded& request);
  FakeOAuthServer::Reply graph_view(const FakeOAuthServer::Recorded& request);

  FakeOAuthServer& server_;
  std::mutex mutex_;
  std::vector<FakeEvent> google_events_;
  std::vector<FakeEvent> graph_events_;
  std::string google_account_ = "person@example.com";
  std::string microsoft_account_ = "person@example.org";
  std::string microsoft_name_ = "Pat Person";
  std::string microsoft_client_id_ = "test-microsoft-client";
  std::optional<std::string> google_scope_ =
      std::string("openid email https://www.googleapis.com/auth/calendar.events.owned.readonly");
  std::set<std::string> valid_tokens_;
  bool refresh_refused_ = false;
  int issued_ = 0;
};

}  // namespace corvalune::testing
