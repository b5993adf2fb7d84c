/*
 * Plays two calendar providers behind one OAuth server. The server hands its requests to route(),
 * which picks a handler by path. token_reply() puts new access tokens into a set that both
 * providers share, and the account and event handlers answer 401 unless the request carries a
 * token from it. The event handlers then cut a copy of the stored list with window() and write it
 * in the provider's own JSON shape. Setters and handlers take one mutex, so a test can change the
 * state while the server is running.
 */
#include "support/fake_calendars.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

// "2026-03-01T09:00:00Z" (the fake keeps its own time helpers: it must not share the reader's faults).
std::string utc_text(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Reads only the exact form utc_text() writes. With an offset such as "+01:00" in place of the
// "Z", six fields are still read but %n is never reached, so `consumed` stays 0 and the text is
// refused; text after the "Z" fails the length check.
std::optional<std::int64_t> utc_ms(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != static_cast<int>(text.size()))
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2. timegm()
  // then reads the fields as UTC, whatever the machine's time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts)) * 1000;
}

std::string base64url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, then a terminating NUL: 4
  // bytes need 8 + 1. The returned length leaves the NUL out, so the resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from plain base64 in these two characters, and the padding is already
  // gone.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string graph_time(std::int64_t ms) {
  // "2026-03-01T09:00:00.0000000" in UTC, as Graph writes it with the UTC preference.
  std::string text = utc_text(ms);
  // Drops the "Z": Graph names the zone in a separate member beside the time.
  text.pop_back();
  return text + ".0000000";
}

// Only two of Google's words differ here; others, such as "accepted" and "declined", pass through
// unchanged.
std::string graph_response(const std::string& google) {
  if (google == "needsAction") return "notResponded";
  if (google == "tentative") return "tentativelyAccepted";
  return google;
}

// A missing or unreadable time gives nothing, which window() takes as no bound on that side.
std::optional<std::int64_t> query_time(const std::map<std::string, std::string>& query, const std::string& key) {
  auto found = query.find(key);
  if (found == query.end()) return std::nullopt;
  return utc_ms(found->second);
}

std::size_t page_size(const std::map<std::string, std::string>& query, const std::string& key) {
  auto found = query.find(key);
  if (found == query.end()) return 250;
  return static_cast<std::size_t>(std::stoul(found->second));
}

// The events that overlap [from, to), by start, at most `limit`.
std::vector<FakeEvent> window(std::vector<FakeEvent> events, std::optional<std::int64_t> from,
                              std::optional<std::int64_t> to, std::size_t limit) {
  // Both ends are exclusive for events that only touch them. For a window from 09:00 to 10:00, an
  // event from 08:00 to 09:00 and one starting at 10:00 are dropped, while one from 08:30 to 09:30
  // stays.
  std::erase_if(events, [&](const FakeEvent& event) {
    return (from && event.end_ms <= *from) || (to && event.start_ms >= *to);
  });
  // Sorting comes before the cut, so the earliest events are the ones kept. Events with the same
  // start keep the order the test gave them.
  std::stable_sort(events.begin(), events.end(),
                   [](const FakeEvent& a, const FakeEvent& b) { return a.start_ms < b.start_ms; });
  if (events.size() > limit) events.resize(limit);
  return events;
}

}  // namespace

FakeCalendars::FakeCalendars(FakeOAuthServer& server) : server_(server) {
  // The router holds `this`, so this object must stay alive for as long as the server may still
  // pass it requests.
  server_.set_router([this](const FakeOAuthServer::Recorded& request) { return route(request); });
}

std::optional<FakeOAuthServer::Reply> FakeCalendars::route(const FakeOAuthServer::Recorded& request) {
  const std::string& path = request.path;
  if (path == "/token") return token_reply(request, false);
  if (path == "/common/oauth2/v2.0/token") return token_reply(request, true);
  if (path == "/revoke") return FakeOAuthServer::reply(200, "{}");
  if (path == "/v1/userinfo") {
    if (!authorized(request)) return FakeOAuthServer::reply(401, "{}");
    // Taken only after authorized() has returned, because that call locks the same non-recursive
    // mutex and would deadlock under this lock.
    std::lock_guard lock(mutex_);
    return FakeOAuthServer::reply(200, Json{{"email", google_account_}, {"email_verified", true}}.dump());
  }
  if (path == "/calendar/v3/calendars/primary/events") return google_events(request);
  if (path == "/v1.0/me/calendar") {
    if (!authorized(request)) return FakeOAuthServer::reply(401, "{}");
    std::lock_guard lock(mutex_);
    return FakeOAuthServer::reply(
        200, Json{{"owner", {{"name", microsoft_name_}, {"address", microsoft_account_}}}}.dump());
  }
  if (path == "/v1.0/me/calendarView") return graph_view(request);
  // An empty result tells the server that this path is not one of the calendars' own.
  return std::nullopt;
}

void FakeCalendars::set_google_events(std::vector<FakeEvent> events) {
  std::lock_guard lock(mutex_);
  google_events_ = std::move(events);
}

void FakeCalendars::set_graph_events(std::vector<FakeEvent> events) {
  std::lock_guard lock(mutex_);
  graph_events_ = std::move(events);
}

void FakeCalendars::set_google_account(std::string email) {
  std::lock_guard lock(mutex_);
  google_account_ = std::move(email);
}

void FakeCalendars::set_microsoft_account(std::string email, std::string name) {
  std::lock_guard lock(mutex_);
  microsoft_account_ = std::move(email);
  microsoft_name_ = std::move(name);
}

void FakeCalendars::set_microsoft_client_id(std::string client_id) {
  std::lock_guard lock(mutex_);
  microsoft_client_id_ = std::move(client_id);
}

void FakeCalendars::set_google_scope(std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  google_scope_ = std::move(scope);
}

void FakeCalendars::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // Refreshing still works afterwards, so a client can recover by fetching a new access token.
  valid_tokens_.clear();
}

void FakeCalendars::revoke_refresh_tokens() {
  std::lock_guard lock(mutex_);
  // Access tokens already issued stay valid, and an authorization code is still exchanged. No
  // method turns this off again.
  refresh_refused_ = true;
}

std::string FakeCalendars::unsigned_id_token(const std::string& audience, const std::string& username,
                                             const std::string& name) {
  const Json header = {{"alg", "none"}, {"typ", "JWT"}};
  const Json payload = {{"aud", audience}, {"preferred_username", username}, {"name", name}};
  // A JWT has three parts joined by dots; with "alg" set to "none" the signature is empty, hence
  // the final dot.
  return base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
}

FakeOAuthServer::Reply FakeCalendars::token_reply(const FakeOAuthServer::Recorded& request, bool microsoft) {
  const auto form = FakeOAuthServer::decode_form(request.body);
  std::lock_guard lock(mutex_);
  const auto grant = form.find("grant_type");
  // Checked before a token is issued, so a refused refresh neither advances the counter nor adds
  // to the valid set.
  if (grant != form.end() && grant->second == "refresh_token" && refresh_refused_)
    return FakeOAuthServer::reply(400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})");
  const std::string prefix = microsoft ? "microsoft" : "google";
  // One counter serves both providers, so no token text repeats: "google-access-1" may be followed
  // by "microsoft-access-2".
  const std::string access = prefix + "-access-" + std::to_string(++issued_);
  valid_tokens_.insert(access);
  Json reply = {{"access_token", access}, {"expires_in", 3600}, {"token_type", "Bearer"}};
  // Only the code exchange returns a refresh token. A reply to a refresh has none, so the client
  // has to keep the one it holds.
  if (grant != form.end() && grant->second == "authorization_code") reply["refresh_token"] = prefix + "-refresh";
  if (microsoft) {
    reply["scope"] = "https://graph.microsoft.com/Calendars.Read openid profile email";
    reply["id_token"] = unsigned_id_token(microsoft_client_id_, microsoft_account_, microsoft_name_);
  } else if (google_scope_) {
    reply["scope"] = *google_scope_;
  }
  return FakeOAuthServer::reply(200, reply.dump());
}

bool FakeCalendars::authorized(const FakeOAuthServer::Recorded& request) {
  std::lock_guard lock(mutex_);
  // The line ending is part of the match, so that "google-access-1" is not found inside
  // "google-access-12".
  for (const std::string& token : valid_tokens_)
    if (request.headers.find("Bearer " + token + "\r") != std::string::npos ||
        request.headers.find("Bearer " + token + "\n") != std::string::npos)
      return true;
  return false;
}

FakeOAuthServer::Reply FakeCalendars::google_events(const FakeOAuthServer::Recorded& request) {
  if (!authorized(request)) return FakeOAuthServer::reply(401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
  const auto query = FakeOAuthServer::decode_form(request.query);
  std::vector<FakeEvent> events;
  {
    std::lock_guard lock(mutex_);
    // window() takes its list by value, so filtering and cutting leave the stored events whole.
    // The JSON is built from that copy after the lock is released.
    events = window(google_events_, query_time(query, "timeMin"), query_time(query, "timeMax"),
                    page_size(query, "maxResults"));
  }
  Json items = Json::array();
  for (const FakeEvent& event : events) {
    Json item = {{"id", event.id},
                 {"iCalUID", event.uid},
                 {"status", event.cancelled ? "cancelled" : "confirmed"},
                 {"eventType", "default"},
                 {"summary", event.title},
                 {"start", {{"dateTime", utc_text(event.start_ms)}}},
                 {"end", {{"dateTime", utc_text(event.end_ms)}}}};
    // Empty values are left out of the item rather than sent as empty strings; the same goes for
    // the attendee list below.
    if (!event.join_url.empty()) item["hangoutLink"] = event.join_url;
    if (!event.description.empty()) item["description"] = event.description;
    Json attendees = Json::array();
    for (const FakeAttendee& attendee : event.attendees) {
      Json entry = {{"email", attendee.email}, {"responseStatus", attendee.response}};
      if (!attendee.name.empty()) entry["displayName"] = attendee.name;
      if (attendee.self) entry["self"] = true;
      attendees.push_back(entry);
    }
    if (!attendees.empty()) item["attendees"] = attendees;
    items.push_back(item);
  }
  // No next-page token is sent, so events beyond the requested page size are simply absent.
  return FakeOAuthServer::reply(200, Json{{"items", items}}.dump());
}

FakeOAuthServer::Reply FakeCalendars::graph_view(const FakeOAuthServer::Recorded& request) {
  if (!authorized(request))
    return FakeOAuthServer::reply(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})");
  const auto query = FakeOAuthServer::decode_form(request.query);
  // Without the UTC preference Graph answers in the mailbox's own time zone.
  const bool utc = request.headers.find(R"(outlook.timezone="UTC")") != std::string::npos;
  std::vector<FakeEvent> events;
  std::string owner;
  {
    std::lock_guard lock(mutex_);
    events = window(graph_events_, query_time(query, "startDateTime"), query_time(query, "endDateTime"),
                    page_size(query, "$top"));
    // Copied under the same lock as the events, because the attendee loop uses it after the lock
    // is gone.
    owner = microsoft_account_;
  }
  Json value = Json::array();
  // Only the zone's name changes. The digits stay those of UTC, so a client that omits the
  // preference and honours the name reads a different instant.
  const std::string zone = utc ? "UTC" : "Pacific Standard Time";
  for (const FakeEvent& event : events) {
    Json item = {{"id", "AAMk" + event.id},
                 {"iCalUId", event.uid},
                 {"subject", event.title},
                 {"start", {{"dateTime", graph_time(event.start_ms)}, {"timeZone", zone}}},
                 {"end", {{"dateTime", graph_time(event.end_ms)}, {"timeZone", zone}}},
                 {"isAllDay", false},
                 {"isCancelled", event.cancelled},
                 {"isOrganizer", false},
                 {"showAs", "busy"},
                 {"type", "singleInstance"},
                 {"responseStatus", {{"response", "accepted"}}},
                 {"body", {{"contentType", "html"}, {"content", event.description}}}};
    // Unlike the Google item, the member is always present, and null stands for no meeting.
    item["onlineMeeting"] = event.join_url.empty() ? Json(nullptr) : Json{{"joinUrl", event.join_url}};
    Json attendees = Json::array();
    for (const FakeAttendee& attendee : event.attendees) {
      // Graph's attendees have no "self" mark, so the user's own entry carries the account address
      // instead, whatever email the test gave it.
      attendees.push_back({{"type", "required"},
                           {"status", {{"response", graph_response(attendee.response)}}},
                           {"emailAddress", {{"name", attendee.name}, {"address", attendee.self ? owner : attendee.email}}}});
    }
    item["attendees"] = attendees;
    value.push_back(item);
  }
  return FakeOAuthServer::reply(200, Json{{"value", value}}.dump());
}

}  // namespace corvalune::testing
