/*
 * Turns a draft and its connection into one complete HTTP request, stopping at the first failed
 * check or lookup. prepare_action calls build_request, which picks the function for the draft's
 * kind, and then passes Google requests on to google::complete. The Teams, Slack, Telegram, Jira
 * and WhatsApp functions check the draft, resolve the destination and only then fill in the
 * request they were handed. What they learn on the way, such as a channel or issue type name, goes
 * into destination_label and fields beside the body. The action's own POST is described here, not
 * sent.
 */
#include "integrations/providers/prepare.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/json.h"
#include "integrations/errors.h"
#include "integrations/providers/crm.h"
#include "integrations/providers/fields.h"
#include "integrations/providers/google.h"
#include "integrations/providers/jira.h"
#include "integrations/providers/requests.h"
#include "integrations/providers/slack.h"
#include "integrations/providers/teams.h"
#include "integrations/providers/telegram.h"
#include "integrations/providers/whatsapp.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {
namespace {

using Json = nlohmann::json;

// Puts a middle dot between the two parts: "#general" on a connection labelled "Work" reads
// "#general · Work".
std::string label_with(std::string_view destination, const Connection& connection) {
  return std::string(destination) + " \u00b7 " + connection.label;
}

// The sign is taken off before the range check, so the limit applies to the digits alone:
// 9223372036854775807 passes with either sign and 9223372036854775808 fails with either. The
// lambda takes unsigned char because std::isdigit is undefined for negative values.
bool is_signed_integer(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The text, the token and the saved user id are checked before resolve_destination is called, so a
// draft that cannot be sent fails without a lookup. The request is filled in only once the target
// is known.
Result<void> prepare_teams(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                             const std::optional<std::string>& token, PreparedRequest& request) {
  const std::string& text = draft.text("text");
  TRY(checked_text(text, 4000, true));
  if (!token) return errors::failed(errors::kNotConnected);
  auto user = connection.fields.find("user_id");
  if (user == connection.fields.end()) return errors::failed(errors::kInvalidInput);
  const teams::TeamsPostTarget target = TRY(teams::resolve_destination(
      endpoints, *token, user->second, draft.text("team"), draft.text("channel"), draft.text("chat")));
  request.destination_label = label_with(target.label, connection);
  request.url = target.url;
  request.bearer_token = token;
  request.reply_kind.kind = ReplyKind::Kind::teams;
  request.body = teams::message_body(text);
  request.fields = {{"Message", text}};
  return ok();
}

Result<void> prepare_slack(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                             PreparedRequest& request) {
  const std::string& text = draft.text("text");
  TRY(checked_text(text, 3000, true));
  const HttpClient client = TRY(http_client(endpoints));
  const std::string& channel = draft.text("channel");
  // The channel comes from the draft and goes into API calls below, so its length and characters
  // are limited first. Names such as "#general" fail here; an id is expected.
  const bool alnum =
      !channel.empty() && channel.size() <= 32 &&
      std::all_of(channel.begin(), channel.end(), [](unsigned char c) { return std::isalnum(c); });
  if (!alnum) return errors::failed(errors::kInvalidInput);
  std::string conversation;
  std::string destination;
  // A user id is tried first, so a value that passed both tests would be treated as a person. A
  // message to a person needs two calls: users.info for the name in the label, then
  // conversations.open for the conversation to post to. The name comes first, so a user without a
  // usable one is refused before a conversation is opened.
  if (slack::valid_user_id(channel)) {
    const Json user =
        TRY(slack::api_call(client, endpoints, "users.info", connection.secret, {{"user", channel}}));
    const Json* found = base::json::find_member(user, "user");
    auto name = found ? slack::user_display_name(*found) : std::nullopt;
    if (!name) return errors::failed(errors::kInvalidInput);
    const Json opened = TRY(slack::api_call(client, endpoints, "conversations.open", connection.secret, {},
                                            Json{{"users", channel}}));
    const Json* opened_channel = base::json::find_member(opened, "channel");
    const Json* id = opened_channel ? base::json::find_member(*opened_channel, "id") : nullptr;
    // The id comes from the reply, so its form is checked before it becomes the target of the
    // message.
    if (!id || !id->is_string() || !slack::is_conversation_id(id->get_ref<const std::string&>()))
      return errors::failed(errors::kInvalidResponse);
    conversation = id->get<std::string>();
    destination = "Direct message to " + *name;
  } else if (slack::is_conversation_id(channel)) {
    const Json info = TRY(
        slack::api_call(client, endpoints, "conversations.info", connection.secret, {{"channel", channel}}));
    const Json* found = base::json::find_member(info, "channel");
    const Json* name = found ? base::json::find_member(*found, "name") : nullptr;
    if (!name || !name->is_string() || !checked_text(name->get_ref<const std::string&>(), 120, false))
      return errors::failed(errors::kInvalidResponse);
    // A flag that is missing or not a boolean reads as false, so a reply without is_member is
    // treated as not joined. found cannot be null here, because name was read through it.
    const auto flag = [&](std::string_view key) {
      const Json* value = base::json::find_member(*found, key);
      return value && value->is_boolean() && value->get<bool>();
    };
    // Archived is tested before membership, so an archived channel the connection has not joined
    // gives invalid input, not the "not in channel" error.
    if (flag("is_archived")) return errors::failed(errors::kInvalidInput);
    if (!flag("is_member")) return errors::failed(errors::kSlackNotInChannel);
    conversation = channel;
    destination = fmt::format("#{}{}", name->get<std::string>(), flag("is_private") ? " (private)" : "");
  } else {
    return errors::failed(errors::kInvalidInput);
  }
  request.destination_label = label_with(destination, connection);
  request.url = endpoints.slack_api + "/chat.postMessage";
  request.bearer_token = connection.secret;
  request.reply_kind.kind = ReplyKind::Kind::slack;
  // Posts to the conversation id, which for a person is the one conversations.open returned and
  // not the user id in the draft.
  request.body = slack::message_body(conversation, text);
  request.fields = {{"Message", text}};
  return ok();
}

// Chooses among the chats saved with the connection and then asks Telegram about the chosen one.
// The title and id of that reply, not the saved ones, go into the label and body.
Result<void> prepare_telegram(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                                PreparedRequest& request) {
  const std::string& text = draft.text("text");
  TRY(checked_text(text, 4096, true));
  const auto saved = telegram::saved_chats(connection.fields);
  const std::string& wanted = draft.text("chat");
  const telegram::TelegramChat* chosen = nullptr;
  // A named chat must be among the saved ones. With no name, the choice is made only when exactly
  // one chat is saved; with none or several it fails as invalid input. chosen points into saved,
  // which must stay unchanged while it is in use.
  if (!wanted.empty()) {
    for (const auto& chat : saved) {
      if (chat.id == wanted) chosen = &chat;
    }
  } else if (saved.size() == 1) {
    chosen = &saved.front();
  }
  if (!chosen) return errors::failed(errors::kInvalidInput);
  const HttpClient client = TRY(http_client(endpoints));
  const telegram::TelegramChat chat =
      TRY(telegram::get_chat(client, endpoints, connection.secret, chosen->id));
  // The id is checked again on the reply, because this is the value that is written as a number
  // below.
  if (!is_signed_integer(chat.id)) return errors::failed(errors::kInvalidResponse);
  request.destination_label = chat.title + " (" + chat.id + ")";
  // Telegram takes the bot secret in the path, so no bearer token is set and the URL itself has to
  // be handled as a secret.
  request.url = endpoints.telegram_api + "/bot" + connection.secret + "/sendMessage";
  request.reply_kind.kind = ReplyKind::Kind::telegram;
  // JSON numbers cannot begin with a plus sign, so "+42" goes out as 42, while the minus in "-42"
  // stays.
  std::string_view digits = chat.id;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The chat id goes out as a JSON number, written as it was read.
  const Json numeric = Json::parse(digits);
  request.body = base::json::to_compact_string(
      Json{{"chat_id", numeric}, {"link_preview_options", Json{{"is_disabled", true}}}, {"text", text}});
  request.fields = {{"Message", text}};
  return ok();
}

// An empty wanted id is accepted only when one site is left after parse_sites has dropped
// malformed entries: of two stored sites with one malformed, the other is chosen. A named id that
// is not found fails even if a single site is saved.
Result<jira::JiraSite> choose_site(const Connection& connection, std::string_view wanted) {
  const auto sites = jira::parse_sites(connection.fields);
  if (!wanted.empty()) {
    for (const auto& site : sites) {
      if (site.id == wanted) return site;
    }
    return errors::failed(errors::kInvalidInput);
  }
  if (sites.size() == 1) return sites.front();
  return errors::failed(errors::kInvalidInput);
}

// Handles both Jira kinds: a new issue in the first branch, a comment on an existing issue in the
// second. Each checks the draft before it asks for the token, picks the site, then makes one
// lookup whose result appears in the label and fields.
Result<void> prepare_jira(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                            const std::optional<std::string>& token, PreparedRequest& request) {
  const std::string& text = draft.text("text");
  if (draft.kind == DraftKind::jira_create) {
    const std::string& title = draft.text("title");
    TRY(checked_text(title, 255, false));
    TRY(checked_text(text, 12000, true));
    if (!token) return errors::failed(errors::kNotConnected);
    const jira::JiraSite site = TRY(choose_site(connection, draft.text("site")));
    const std::string& project = draft.text("project");
    const std::string& type = draft.text("issue_type");
    const bool type_ok =
        !type.empty() && type.size() <= 32 &&
        std::all_of(type.begin(), type.end(), [](unsigned char c) { return std::isdigit(c); });
    // Adding "-1" lets the issue key check judge the project alone. "ABC" becomes "ABC-1" and
    // passes; "ABC-2" becomes "ABC-2-1", whose part after the first hyphen is not all digits, and
    // fails; an empty project leaves no key part and fails.
    if (!jira::is_issue_key(project + "-1") || !type_ok) return errors::failed(errors::kInvalidInput);
    std::optional<std::string> type_name;
    // Confirms that the type id belongs to this project and gets its name for display. The listing
    // leaves sub-tasks out, so the id of a sub-task type is refused below.
    for (const auto& listed : TRY(jira::list_issue_types(endpoints, *token, site.id, project))) {
      if (listed.id == type) type_name = listed.name;
    }
    if (!type_name) return errors::failed(errors::kInvalidInput);
    request.url = jira::rest_url(endpoints, site.id, "issue");
    request.reply_kind.kind = ReplyKind::Kind::jira_create;
    request.reply_kind.site_url = site.url;
    request.destination_label = site.name + " \u00b7 " + project + " \u00b7 " + *type_name;
    request.body = jira::issue_body(project, type, title, text);
    request.fields = {
        {"Project key", project}, {"Issue type", *type_name}, {"Title", title}, {"Description", text}};
  } else {
    const std::string& key = draft.text("issue_key");
    // The key goes into two addresses below, the summary lookup and the comment path, so its form
    // is settled before either is built.
    if (!jira::is_issue_key(key)) return errors::failed(errors::kInvalidInput);
    TRY(checked_text(text, 12000, true));
    if (!token) return errors::failed(errors::kNotConnected);
    const jira::JiraSite site = TRY(choose_site(connection, draft.text("site")));
    const std::string summary = TRY(jira::issue_summary(endpoints, *token, site.id, key));
    request.url = jira::rest_url(endpoints, site.id, "issue/" + key + "/comment");
    request.reply_kind.kind = ReplyKind::Kind::jira_comment;
    request.reply_kind.site_url = site.url;
    // jira::comment_reference takes only a comment id from a reply, so the issue key has to travel
    // with the request.
    request.reply_kind.issue_key = key;
    request.destination_label = site.name + " \u00b7 " + key + " \u2014 " + summary;
    request.body = jira::comment_body(text);
    request.fields = {{"Existing issue", key + " \u2014 " + summary}, {"Comment", text}};
  }
  // Shared by both branches, each of which has already returned if there was no token.
  request.bearer_token = token;
  return ok();
}

// Finds the sending number and the approved form of the message before building anything. The body
// carries the template name, language and parameter values; the rendered text is only for the
// fields shown with the request.
Result<void> prepare_whatsapp(const Endpoints& endpoints, const Draft& draft, const Connection& connection,
                                PreparedRequest& request) {
  const std::string& to = draft.text("to");
  const std::string& name = draft.text("template");
  const std::string& language = draft.text("language");
  // The last argument picks the alphabet: true allows letters, digits and underscore, false digits
  // only. "en_US" passes as a language and "en-US" does not.
  const auto of_chars = [](std::string_view text, std::size_t min, std::size_t max, bool underscore_letters) {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [&](unsigned char c) {
             return underscore_letters ? (std::isalnum(c) || c == '_') : std::isdigit(c);
           });
  };
  // The recipient is written without a plus sign: "1234567" is the shortest that passes and
  // "+1234567" fails. The label puts the plus back.
  if (!of_chars(to, 7, 15, false) || !of_chars(name, 1, 512, true) || !of_chars(language, 1, 20, true))
    return errors::failed(errors::kInvalidInput);
  const std::string& token = connection.secret;
  const std::string business = TRY(required_field(connection.fields, "business_id"));
  // The number named in the draft wins over the one saved with the connection. With neither,
  // find_phone_number receives an empty id.
  std::string phone_id = draft.text("phone_id");
  if (phone_id.empty()) {
    auto saved = connection.fields.find("phone_id");
    if (saved != connection.fields.end()) phone_id = saved->second;
  }
  const whatsapp::PhoneNumber number = TRY(whatsapp::find_phone_number(endpoints, token, business, phone_id));
  const HttpClient client = TRY(http_client(endpoints));
  const std::string listing =
      endpoints.whatsapp_api + "/" + business + "/message_templates?" +
      form_encode(
          {{"name", name}, {"fields", "name,status,language,components,parameter_format"}, {"limit", "100"}});
  const Json reply = TRY(get_json(client, listing, token));
  const Json* data = base::json::find_member(reply, "data");
  if (!data || !data->is_array()) return errors::failed(errors::kInvalidResponse);
  const auto found = whatsapp::find_templates(*data, name, language);
  // Exactly one template must match both name and language. None and several give the same error,
  // so no choice is made between duplicates.
  if (found.size() != 1) return errors::failed(errors::kTemplateNotFound);
  const std::vector<std::string>& values = draft.list("parameters");
  // Rendering comes before the request is filled in, so values that cannot be rendered end the
  // preparation here.
  const std::string rendered = TRY(whatsapp::render_template(found.front(), values));
  // Keeps the listing address together with the template it returned, the same one the message was
  // rendered from. The pointer is to const, so the kept template cannot be altered through it.
  request.pre_check = PreCheck{.url = listing, .expected = std::make_shared<const Json>(found.front())};
  request.destination_label = "+" + to + " \u00b7 " + connection.label;
  request.url = endpoints.whatsapp_api + "/" + phone_id + "/messages";
  request.bearer_token = token;
  request.reply_kind.kind = ReplyKind::Kind::whatsapp;
  Json component = Json{{"type", "body"}, {"parameters", whatsapp::text_parameters(values)}};
  Json message = Json::object();
  message["messaging_product"] = "whatsapp";
  message["to"] = to;
  message["type"] = "template";
  message["template"] = Json{{"name", name},
                             {"language", Json{{"code", language}}},
                             {"components", Json::array({std::move(component)})}};
  request.body = base::json::to_compact_string(message);
  request.fields = {
      {"Send from", number.display}, {"Template", name}, {"Language", language}, {"Message", rendered}};
  return ok();
}

// Assigns a whole new request, so anything set on it earlier is lost, including the label from
// build_request. The label and token are set later by google::complete.
Result<void> prepare_google(const Endpoints& endpoints, const Draft& draft, std::string_view action_id,
                              PreparedRequest& request) {
  switch (draft.kind) {
    case DraftKind::calendar_create:
      request = TRY(google::calendar_request(
          endpoints,
          google::CalendarDraft{draft.text("title"), draft.text("text"), draft.text("start"),
                                draft.text("end"), draft.list("attendees"), draft.meet},
          action_id));
      break;
    case DraftKind::gmail_send:
      request = TRY(google::gmail_request(
          endpoints, google::GmailDraft{draft.list("to"), draft.text("subject"), draft.text("text")},
          action_id));
      break;
    case DraftKind::docs_create:
      request = TRY(google::docs_request(
          endpoints, google::DocsDraft{draft.text("title"), draft.text("text")}, action_id));
      break;
    // Stands for the Chat kind, and also for any kind that build_request does not handle itself. A
    // new kind needs its own case in one of the two switches, or it is built as a Chat message.
    default:
      request =
          TRY(google::chat_request(endpoints, google::ChatDraft{draft.text("text"), draft.text("space")}));
      break;
  }
  return ok();
}

// Decides two things: that validate_fields is skipped in build_request and that google::complete
// runs in prepare_action. Keep it in step with the cases of prepare_google.
bool is_google(DraftKind kind) {
  return kind == DraftKind::calendar_create || kind == DraftKind::gmail_send ||
         kind == DraftKind::docs_create || kind == DraftKind::google_chat_message;
}

}  // namespace

// access_token is used by Teams and Jira, which fail without it; Slack, Telegram and WhatsApp use
// the connection's own secret. For a Google kind the result is unfinished until google::complete
// has run.
Result<PreparedRequest> build_request(const Endpoints& endpoints, const Draft& draft,
                                        const Connection& connection,
                                        const std::optional<std::string>& access_token,
                                        std::string_view action_id) {
  // Google kinds draw on the stored grant and not on the connection's fields, so there is nothing
  // of theirs to validate here.
  if (!is_google(draft.kind)) TRY(validate_fields(draft_provider(draft), connection));
  PreparedRequest request;
  // A starting label, which the Slack, Teams, Telegram, Jira and WhatsApp functions replace with a
  // more exact one.
  request.destination_label = connection.label;
  switch (draft.kind) {
    case DraftKind::teams_message:
      TRY(prepare_teams(endpoints, draft, connection, access_token, request));
      break;
    case DraftKind::crm_activity:
      TRY(crm::prepare_activity(endpoints, draft, connection, request));
      break;
    case DraftKind::slack_message:
      TRY(prepare_slack(endpoints, draft, connection, request));
      break;
    case DraftKind::telegram_message:
      TRY(prepare_telegram(endpoints, draft, connection, request));
      break;
    case DraftKind::jira_create:
    case DraftKind::jira_comment:
      TRY(prepare_jira(endpoints, draft, connection, access_token, request));
      break;
    case DraftKind::whatsapp_template:
      TRY(prepare_whatsapp(endpoints, draft, connection, request));
      break;
    default:
      TRY(prepare_google(endpoints, draft, action_id, request));
      break;
  }
  return request;
}

Result<PreparedRequest> prepare_action(const Endpoints& endpoints, const base::Environment& environment,
                                         const Draft& draft, const Connection& connection,
                                         const std::optional<GoogleGrant>& grant,
                                         const std::optional<std::string>& access_token,
                                         std::string_view action_id) {
  // Building comes first, so a Google draft that fails its checks is refused before an access
  // token is refreshed for it.
  PreparedRequest request = TRY(build_request(endpoints, draft, connection, access_token, action_id));
  // The grant and environment are used for Google kinds only, and a failure here discards the
  // request already built.
  if (is_google(draft.kind)) TRY(google::complete(request, grant, environment, endpoints));
  return request;
}

}  // namespace corvalune::integrations::providers
