/*
 * Talks to Slack's Web API and turns its loosely typed replies into checked values or error codes.
 * Requests leave through api_call alone: list_destinations uses it to page through channels and
 * people, and post_message uses it to fetch a permalink. message_body and exchange_code do no
 * network work; the first builds a body to send, the second checks a sign-in reply already
 * received. The parsers drop unusable entries one at a time, while a failed call ends the whole
 * listing. Nothing is kept between calls, so the token and endpoints are passed in each time.
 */
#include "integrations/providers/slack.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::slack {
namespace {

using Json = nlohmann::json;

// first_letters is a set of allowed first characters, not a prefix. The emptiness test must come
// first, because front() on an empty view is undefined.
bool alnum_id(std::string_view text, std::string_view first_letters) {
  return !text.empty() && text.size() <= 32 && first_letters.find(text.front()) != std::string_view::npos &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_alnum(c); });
}

// Sorts Slack's error words by what the caller can act on: the connection, the input, a missing
// scope or the bot's membership. A missing or unlisted word becomes the invalid-response code, and
// "ratelimited" shares the code that api_call gives for status 429.
std::string_view code_of_error(const Json& reply) {
  const std::string* error = base::json::find_text(reply, "error");
  if (!error) return errors::kInvalidResponse;
  const std::string_view word = *error;
  for (std::string_view rejected :
       {"not_authed", "invalid_auth", "token_revoked", "token_expired", "account_inactive"}) {
    if (word == rejected) return errors::kConnectionRejected;
  }
  for (std::string_view input : {"is_archived", "channel_not_found", "user_not_found", "users_not_found"}) {
    if (word == input) return errors::kInvalidInput;
  }
  if (word == "missing_scope") return errors::kSlackMissingScope;
  if (word == "not_in_channel") return errors::kSlackNotInChannel;
  if (word == "ratelimited") return errors::kConnectionFailed;
  return errors::kInvalidResponse;
}

// The host of an https permalink, when it carries no user name or password.
std::optional<std::string> https_host(std::string_view url) {
  if (base::ascii_lower(url.substr(0, 8)) != "https://") return std::nullopt;
  std::string_view authority = url.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 address contains colons, so the cut at the first ":" below would split it in
  // the middle.
  if (authority.front() == '[') return std::nullopt;
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  return base::ascii_lower(host);
}

// Computes each lower-cased key once and sorts key and entry together, instead of converting names
// again in every comparison. The entries are moved out and back, so the vector holds moved-from
// elements until it is refilled.
template <class T>
void order_by_name(std::vector<T>& entries, bool public_first) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(base::lower_case(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // SlackUser has no is_private member, so for people this branch is dropped at compile time;
    // without the test the template would not compile for them.
    if constexpr (requires { a.second.is_private; }) {
      if (public_first && a.second.is_private != b.second.is_private) return !a.second.is_private;
    }
    return a.first < b.first;  // char_traits<char> compares bytes as unsigned
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

}  // namespace

bool is_conversation_id(std::string_view text) {
  return alnum_id(text, "CDG");
}

std::optional<std::string> valid_user_id(std::string_view text) {
  if (!alnum_id(text, "UW")) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> valid_team_id(std::string_view text) {
  if (!alnum_id(text, "TE")) return std::nullopt;
  return std::string(text);
}

bool is_message_ts(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c) || c == '.'; });
}

bool is_bot_token(std::string_view text) {
  return text.size() >= 5 && text.size() <= 512 && text.starts_with("xoxb-") &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
}

Result<Json> api_call(const HttpClient& client, const Endpoints& endpoints, std::string_view method,
                        const std::optional<std::string>& token, const Query& query,
                        const std::optional<Json>& body) {
  base::http::Request request;
  request.url = endpoints.slack_api + "/" + std::string(method);
  // A body decides the method, and any query passed with it is ignored.
  if (body) {
    request.method = "POST";
    request.body = base::json::to_compact_string(*body);
    request.content_type = "application/json; charset=utf-8";
  } else if (!query.empty()) {
    request.url += "?" + form_encode(query);
  }
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  auto response = client.send(std::move(request));
  // Status 429 is singled out before the general check below, which would otherwise report
  // throttling as a rejected connection.
  if (!response || response->status == 429) return errors::failed(errors::kConnectionFailed);
  if (!response->success()) {
    return fail(refusal(errors::kConnectionRejected, response->body, {token.value_or("")}));
  }
  const std::string text = TRY(read_body_limited(*response));
  auto reply = base::json::parse(text);
  if (!reply || !reply->is_object()) return errors::failed(errors::kInvalidResponse);
  // Slack reports many failures with a 2xx status and "ok" false, so the status alone proves
  // nothing. A missing "ok" counts as false.
  if (base::json::bool_member(*reply, "ok").value_or(false)) return std::move(*reply);
  return errors::failed(code_of_error(*reply));
}

// Anything but an array gives an empty list, which covers a reply without the member, since
// list_destinations passes a null value then. Missing flags read as false: such a channel counts
// as not archived, public and without the bot.
std::vector<SlackChannel> parse_channels(const Json& channels) {
  std::vector<SlackChannel> found;
  if (!channels.is_array()) return found;
  for (const Json& entry : channels) {
    if (!entry.is_object() || base::json::bool_member(entry, "is_archived").value_or(false)) continue;
    const std::string* id = base::json::find_text(entry, "id");
    const std::string* name = base::json::find_text(entry, "name");
    if (!id || !is_conversation_id(*id) || !name || !checked_text(*name, 120, false)) continue;
    found.push_back(SlackChannel{.id = *id,
                                 .name = *name,
                                 .is_private = base::json::bool_member(entry, "is_private").value_or(false),
                                 .is_member = base::json::bool_member(entry, "is_member").value_or(false)});
  }
  return found;
}

std::optional<std::string> user_display_name(const Json& member) {
  if (!member.is_object()) return std::nullopt;
  const Json* profile = base::json::find_member(member, "profile");
  const std::string* candidates[] = {
      profile ? base::json::find_text(*profile, "display_name") : nullptr,
      profile ? base::json::find_text(*profile, "real_name") : nullptr,
      base::json::find_text(member, "real_name"),
      base::json::find_text(member, "name"),
  };
  // A candidate that is blank or over the limit does not end the search: a display_name of "  "
  // falls through to the profile's real_name.
  for (const std::string* candidate : candidates) {
    if (!candidate) continue;
    const std::string_view trimmed = base::trim(*candidate);
    if (!trimmed.empty() && checked_text(trimmed, 120, false)) return std::string(trimmed);
  }
  return std::nullopt;
}

std::vector<SlackUser> parse_users(const Json& members) {
  std::vector<SlackUser> found;
  if (!members.is_array()) return found;
  for (const Json& member : members) {
    if (!member.is_object() || base::json::bool_member(member, "deleted").value_or(false) ||
        base::json::bool_member(member, "is_bot").value_or(false))
      continue;
    const std::string* id = base::json::find_text(member, "id");
    // "USLACKBOT" needs its own test because it has the form of an ordinary id, letters beginning
    // with "U", and would pass valid_user_id.
    if (!id || *id == "USLACKBOT" || !valid_user_id(*id)) continue;
    auto name = user_display_name(member);
    if (!name) continue;
    found.push_back(SlackUser{.id = *id, .name = std::move(*name)});
  }
  return found;
}

std::string next_cursor(const Json& reply) {
  const Json* metadata = reply.is_object() ? base::json::find_member(reply, "response_metadata") : nullptr;
  const std::string* cursor = metadata ? base::json::find_text(*metadata, "next_cursor") : nullptr;
  return cursor ? std::string(base::trim(*cursor)) : std::string();
}

void sort_destinations(std::vector<SlackChannel>& channels) {
  order_by_name(channels, true);
}

void destination_order(std::vector<SlackUser>& people) {
  order_by_name(people, false);
}

// The scopes are checked before the fields, so a reply lacking both a scope and a usable token
// reports the permission error. The granted views point into the reply's own string and are used
// only within this call.
Result<SlackGrant> exchange_code(const Json& reply) {
  if (!reply.is_object() || !base::json::bool_member(reply, "ok").value_or(false))
    return errors::failed(errors::kAuthorizationFailed);
  std::vector<std::string_view> granted;
  if (const std::string* scope = base::json::find_text(reply, "scope")) {
    std::string_view rest = *scope;
    while (true) {
      const auto comma = rest.find(',');
      // For the last word comma is npos, and substr then takes all that is left: "a,b" yields "a",
      // then "b".
      granted.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  std::string_view required = kScopes;
  while (!required.empty()) {
    const auto comma = required.find(',');
    const std::string_view scope = required.substr(0, comma);
    // Scopes match exactly and in any order, and extra granted ones do no harm. All four in
    // kScopes must be found.
    if (std::find(granted.begin(), granted.end(), scope) == granted.end())
      return errors::failed(errors::kSlackPermission);
    required = comma == std::string_view::npos ? std::string_view() : required.substr(comma + 1);
  }
  const std::string* token = base::json::find_text(reply, "access_token");
  const Json* team = base::json::find_member(reply, "team");
  const std::string* team_name = team ? base::json::find_text(*team, "name") : nullptr;
  const std::string* team_id = team ? base::json::find_text(*team, "id") : nullptr;
  const std::string* bot_user = base::json::find_text(reply, "bot_user_id");
  if (!token || !is_bot_token(*token) || !team_name || !checked_text(*team_name, 120, false) || !team_id ||
      !valid_team_id(*team_id) || !bot_user || !valid_user_id(*bot_user)) {
    return errors::failed(errors::kAuthorizationFailed);
  }
  return SlackGrant{
      .access_token = *token, .team_name = *team_name, .team_id = *team_id, .bot_user_id = *bot_user};
}

// Writes the message twice: escaped in the top-level "text", and unchanged in the rich text block,
// whose text elements are literal. "a<b" becomes "a&lt;b" in the first and stays "a<b" in the
// second.
std::string message_body(std::string_view channel, std::string_view text) {
  std::string escaped;
  for (char c : text) {
    // Escaping in a single pass keeps the "&" of an inserted entity from being escaped again: "<"
    // gives "&lt;", never "&amp;lt;".
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  // nlohmann::json keeps members in ascending byte order of their names.
  Json element = {{"type", "text"}, {"text", std::string(text)}};
  // Json::array states that a list is meant; a bare brace list with one element may be taken by
  // nlohmann::json as a copy of that element.
  Json section = {{"type", "rich_text_section"}, {"elements", Json::array({element})}};
  Json block = {{"type", "rich_text"}, {"elements", Json::array({section})}};
  Json body = {{"channel", std::string(channel)},
               {"text", escaped},
               {"blocks", Json::array({block})},
               {"mrkdwn", false},
               {"unfurl_links", false},
               {"unfurl_media", false},
               {"link_names", false},
               {"parse", "none"}};
  return base::json::to_compact_string(body);
}

// Sends no message itself: body is the reply to one already posted. The verdict comes from that
// reply alone, and the network is used only afterwards, for the permalink.
PostOutcome post_message(const HttpClient& client, const Endpoints& endpoints,
                         const std::optional<std::string>& token, std::string_view body) {
  auto reply = base::json::parse(body);
  if (!reply || !reply->is_object()) return {"unknown", std::nullopt};
  if (!base::json::bool_member(*reply, "ok").value_or(false)) {
    const std::string* error = base::json::find_text(*reply, "error");
    if (error && *error == "not_in_channel") return {"slack_not_in_channel", std::nullopt};
    return {"rejected", std::nullopt};
  }
  const std::string* channel = base::json::find_text(*reply, "channel");
  const std::string* ts = base::json::find_text(*reply, "ts");
  // With "ok" true but no usable channel or ts, the message may well exist, so the outcome is
  // "unknown" and not "rejected".
  if (!channel || !is_conversation_id(*channel) || !ts || !is_message_ts(*ts))
    return {"unknown", std::nullopt};
  // From here on the message counts as delivered. A missing token, a failed lookup or an unfit
  // link costs only the reference and must not change the outcome.
  if (!token) return {"accepted", std::nullopt};
  auto link =
      api_call(client, endpoints, "chat.getPermalink", token, {{"channel", *channel}, {"message_ts", *ts}});
  if (!link) return {"accepted", std::nullopt};
  const std::string* permalink = base::json::find_text(*link, "permalink");
  if (!permalink || permalink->size() > 512) return {"accepted", std::nullopt};
  const auto host = https_host(*permalink);
  const std::string domain = base::ascii_lower(endpoints.slack_web_domain);
  // The added dot ties the match to a whole label: for a domain of "slack.com", "acme.slack.com"
  // passes and "myslack.com" does not.
  if (!host || (*host != domain && !host->ends_with("." + domain))) return {"accepted", std::nullopt};
  return {"accepted", *permalink};
}

Result<Destinations> list_destinations(const HttpClient& client, const Endpoints& endpoints,
                                         const std::string& token) {
  Destinations found;
  std::string cursor;
  // At most 5 pages of 200 are asked for, so 1000 entries per list. A longer list is cut there
  // without an error.
  for (int page = 0; page < kMaxPages; ++page) {
    // TRY returns the error at once, dropping the pages already gathered. The first request
    // carries an empty cursor.
    const Json reply = TRY(api_call(client, endpoints, "conversations.list", token,
                                    {{"types", "public_channel,private_channel"},
                                     {"exclude_archived", "true"},
                                     {"limit", std::string(kPageSize)},
                                     {"cursor", cursor}}));
    const Json* channels = base::json::find_member(reply, "channels");
    for (auto& channel : parse_channels(channels ? *channels : Json()))
      found.channels.push_back(std::move(channel));
    cursor = next_cursor(reply);
    if (cursor.empty()) break;
  }
  // When the page limit ended the first loop, cursor still holds a position in the channel list,
  // which must not reach users.list.
  cursor.clear();
  for (int page = 0; page < kMaxPages; ++page) {
    const Json reply = TRY(api_call(client, endpoints, "users.list", token,
                                    {{"limit", std::string(kPageSize)}, {"cursor", cursor}}));
    const Json* members = base::json::find_member(reply, "members");
    for (auto& person : parse_users(members ? *members : Json())) found.people.push_back(std::move(person));
    cursor = next_cursor(reply);
    if (cursor.empty()) break;
  }
  // Sorting waits until all pages are in, so the order holds across page borders.
  sort_destinations(found.channels);
  destination_order(found.people);
  return found;
}

}  // namespace corvalune::integrations::slack
