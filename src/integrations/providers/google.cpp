#include "integrations/providers/google.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/date_time.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/oauth.h"
#include "integrations/providers/requests.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::google {
namespace {

using Json = nlohmann::json;

std::unexpected<Failure> google_invalid() {
  return errors::failed(errors::kInvalidInput);
}

bool is_space_character(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::vector<std::string_view> split_scopes(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space_character(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space_character(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

bool valid_address(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  for (unsigned char c : address) {
    if (c <= 32 || c >= 127) return false;
  }
  const auto at = address.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  static constexpr std::string_view kLocalExtra = ".!#$%&'*+-/=?^_`{|}~";
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos || !std::all_of(local.begin(), local.end(), [](char c) {
        return base::is_ascii_alnum(c) || kLocalExtra.find(c) != std::string_view::npos;
      })) {
    return false;
  }
  if (domain.find('.') == std::string_view::npos) return false;
  std::string_view rest = domain;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return base::is_ascii_alnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return true;
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

std::optional<OAuthClient> client_config(const base::Environment& environment) {
  const auto& builtin = builtin_clients();
  auto id = env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_ID"), builtin.google_client_id);
  auto secret = env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_SECRET"), builtin.google_client_secret);
  if (!id || !secret) return std::nullopt;
  return OAuthClient{.id = std::move(*id), .secret = std::move(*secret)};
}

std::string required_scope(const Endpoints& endpoints, ReplyKind::Kind kind) {
  const std::string& prefix = endpoints.google_scope_prefix;
  switch (kind) {
    case ReplyKind::Kind::calendar:
      return prefix + "calendar.events.owned";
    case ReplyKind::Kind::gmail:
      return prefix + "gmail.send";
    case ReplyKind::Kind::docs:
      return prefix + "drive.file";
    case ReplyKind::Kind::google_chat:
      return prefix + "chat.messages.create " + prefix + "chat.spaces.readonly";
    default:
      return std::string();
  }
}

Result<void> check_email_list(const std::vector<std::string>& addresses) {
  if (addresses.size() > 50) return google_invalid();
  std::vector<std::string> lowered;
  for (const auto& address : addresses) {
    if (!valid_address(address)) return google_invalid();
    lowered.push_back(base::ascii_lower(address));
  }
  std::sort(lowered.begin(), lowered.end());
  if (std::adjacent_find(lowered.begin(), lowered.end()) != lowered.end()) return google_invalid();
  return ok();
}

std::string subject_header(std::string_view subject) {
  std::vector<std::string> words;
  std::string run;
  for (char32_t scalar : base::decode_utf8(subject)) {
    const std::string bytes = base::encode_utf8(std::u32string_view(&scalar, 1));
    if (!run.empty() && run.size() + bytes.size() > 42) {
      words.push_back("=?UTF-8?B?" + base::base64_encode(run) + "?=");
      run.clear();
    }
    run += bytes;
  }
  if (!run.empty() || words.empty()) words.push_back("=?UTF-8?B?" + base::base64_encode(run) + "?=");
  return join_parts(words, "\r\n ");
}

std::vector<std::string> split_lines(std::string_view text, std::size_t size) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size(); at += size) lines.emplace_back(text.substr(at, size));
  return lines;
}

bool is_space_name(std::string_view text) {
  if (!text.starts_with("spaces/")) return false;
  const std::string_view id = text.substr(7);
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return base::is_ascii_alnum(c) || c == '_' || c == '-';
  });
}

Result<PreparedRequest> calendar_request(const Endpoints& endpoints, const CalendarDraft& draft,
                                           std::string_view action_id) {
  TRY(checked_text(draft.title, 255, false));
  TRY(checked_text(draft.text, 12'000, true));
  const auto start = base::parse_rfc3339(draft.start);
  const auto end = base::parse_rfc3339(draft.end);
  if (!start || !end ||
      !(std::pair{start->unix_seconds, start->nanos} < std::pair{end->unix_seconds, end->nanos}))
    return google_invalid();
  TRY(check_email_list(draft.attendees));
  PreparedRequest request;
  request.url = endpoints.google_calendar_api +
                "/calendar/v3/calendars/primary/events?conferenceDataVersion=1&sendUpdates=" +
                (draft.attendees.empty() ? "none" : "all");
  request.reply_kind.kind = ReplyKind::Kind::calendar;
  request.reply_kind.event_id = std::string(action_id);
  Json attendees = Json::array();
  for (const auto& address : draft.attendees) attendees.push_back(Json{{"email", address}});
  Json body = {{"id", std::string(action_id)},     {"summary", draft.title},
               {"description", draft.text},        {"start", {{"dateTime", draft.start}}},
               {"end", {{"dateTime", draft.end}}}, {"attendees", std::move(attendees)}};
  if (draft.meet) {
    body["conferenceData"] = {
        {"createRequest",
         {{"requestId", std::string(action_id)}, {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}};
  }
  request.body = base::json::to_compact_string(body);
  request.fields = {{"Title", draft.title},
                    {"Description", draft.text},
                    {"Starts", draft.start},
                    {"Ends", draft.end},
                    {"Invitations sent to", join_parts(draft.attendees, ", ")},
                    {"Google Meet", draft.meet ? "Requested" : "Off"}};
  return request;
}

Result<PreparedRequest> gmail_request(const Endpoints& endpoints, const GmailDraft& draft,
                                        std::string_view action_id) {
  TRY(checked_text(draft.subject, 255, false));
  TRY(checked_text(draft.text, 12'000, true));
  if (draft.to.empty()) return google_invalid();
  TRY(check_email_list(draft.to));
  const std::string message = "To: " + join_parts(draft.to, ",\r\n ") +
                              "\r\nSubject: " + subject_header(draft.subject) + "\r\nMessage-ID: <" +
                              std::string(action_id) + "@" + std::string(kMessageIdDomain) +
                              ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                              join_parts(split_lines(base::base64_encode(draft.text), 76), "\r\n") + "\r\n";
  PreparedRequest request;
  request.url = endpoints.gmail_api + "/gmail/v1/users/me/messages/send";
  request.reply_kind.kind = ReplyKind::Kind::gmail;
  request.body = base::json::to_compact_string(Json{{"raw", base::base64url_encode(message)}});
  request.fields = {{"To", join_parts(draft.to, ", ")}, {"Subject", draft.subject}, {"Message", draft.text}};
  return request;
}

Result<PreparedRequest> docs_request(const Endpoints& endpoints, const DocsDraft& draft,
                                       std::string_view action_id) {
  TRY(checked_text(draft.title, 255, false));
  TRY(checked_text(draft.text, 12'000, true));
  const std::string boundary = "corvalune_" + std::string(action_id);
  if (draft.text.find(boundary) != std::string::npos || draft.title.find(boundary) != std::string::npos)
    return google_invalid();
  const std::string metadata = base::json::to_compact_string(
      Json{{"name", draft.title}, {"mimeType", "application/vnd.google-apps.document"}});
  PreparedRequest request;
  request.url =
      endpoints.google_upload_api + "/upload/drive/v3/files?uploadType=multipart&fields=id,mimeType";
  request.reply_kind.kind = ReplyKind::Kind::docs;
  request.content_type = "multipart/related; boundary=" + boundary;
  request.body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata +
                 "\r\n--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + draft.text +
                 "\r\n--" + boundary + "--\r\n";
  request.fields = {{"Title", draft.title}, {"Document text", draft.text}};
  return request;
}

Result<PreparedRequest> chat_request(const Endpoints& endpoints, const ChatDraft& draft) {
  TRY(checked_text(draft.text, 4000, true));
  if (!is_space_name(draft.space)) return google_invalid();
  std::string sent;
  for (char c : draft.text) {
    sent += c;
    if (c == '<') sent += "\u200b";
  }
  PreparedRequest request;
  request.url = endpoints.google_chat_api + "/v1/" + draft.space + "/messages";
  request.reply_kind.kind = ReplyKind::Kind::google_chat;
  request.reply_kind.space = draft.space;
  request.body = base::json::to_compact_string(Json{{"text", sent}});
  request.fields = {{"Message", draft.text}};
  return request;
}

Result<void> complete(PreparedRequest& request, const std::optional<GoogleGrant>& grant,
                        const base::Environment& environment, const Endpoints& endpoints) {
  const ReplyKind::Kind kind = request.reply_kind.kind;
  const std::string needed = required_scope(endpoints, kind);
  if (!grant || needed.empty() ||
      std::find(grant->scopes.begin(), grant->scopes.end(), needed) == grant->scopes.end())
    return errors::failed(errors::kNotConnected);
  const auto client = client_config(environment);
  if (!client) return errors::failed(errors::kGoogleUnavailable);
  auto sign_in = oauth::http_client(endpoints);
  if (!sign_in) return errors::failed(errors::kConnectionFailed);
  base::http::Request token_request;
  token_request.method = "POST";
  token_request.url = endpoints.google_oauth + "/token";
  token_request.content_type = "application/x-www-form-urlencoded";
  token_request.body = form_encode(oauth::refresh_form(*client, grant->refresh_token));
  auto response = sign_in->send(std::move(token_request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  // The reader's message may quote the endpoint; only the code leaves.
  auto token = oauth::request_token(*response, "Google actions");
  if (!token) return errors::failed(errors::kAuthorizationFailed);
  if (token->scope) {
    const auto granted = split_scopes(*token->scope);
    for (std::string_view scope : split_scopes(needed)) {
      if (scope.size() <= 31 || !scope.starts_with(endpoints.google_scope_prefix)) continue;
      if (std::find(granted.begin(), granted.end(), scope) == granted.end())
        return errors::failed(errors::kAuthorizationPermission);
    }
  }
  if (kind == ReplyKind::Kind::google_chat) {
    if (!is_space_name(request.reply_kind.space)) return google_invalid();
    const HttpClient client_for_lookup = TRY(http_client(endpoints));
    const Json space = TRY(providers::get_json(client_for_lookup,
                                               endpoints.google_chat_api + "/v1/" + request.reply_kind.space,
                                               token->access_token));
    const Json* name = space.is_object() ? base::json::find_member(space, "displayName") : nullptr;
    auto label = providers::display_name(name && name->is_string() ? std::optional(name->get<std::string>())
                                                                   : std::nullopt);
    if (!label) return errors::failed(errors::kInvalidResponse);
    request.destination_label = *label + " \u00b7 " + grant->account;
  } else {
    request.destination_label = grant->account;
  }
  request.bearer_token = token->access_token;
  return ok();
}

}  // namespace corvalune::integrations::google

namespace corvalune::integrations::oauth {

std::vector<std::pair<std::string, std::string>> refresh_form(const OAuthClient& client,
                                                              std::string_view refresh_token) {
  return {{"client_id", client.id},
          {"client_secret", client.secret.value_or("")},
          {"refresh_token", std::string(refresh_token)},
          {"grant_type", "refresh_token"}};
}

}  // namespace corvalune::integrations::oauth
