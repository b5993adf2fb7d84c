#include "integrations/providers/telegram.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::telegram {
namespace {

using Json = nlohmann::json;

bool telegram_chars(std::string_view text, std::size_t min, std::size_t max, std::string_view extra) {
  return text.size() >= min && text.size() <= max && std::all_of(text.begin(), text.end(), [&](char c) {
           return base::is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
         });
}

bool telegram_digits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c); });
}

void put_chat(std::vector<TelegramChat>& chats, TelegramChat chat) {
  auto same =
      std::find_if(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == chat.id; });
  if (same != chats.end()) {
    *same = std::move(chat);
  } else {
    chats.push_back(std::move(chat));
  }
}

void drop_id(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

bool TelegramChat::is_valid() const {
  return is_chat_reference(id) && checked_text(title, 120, false) &&
         (kind == "private" || kind == "group" || kind == "supergroup" || kind == "channel" ||
          kind == "chat");
}

bool is_chat_reference(std::string_view text) {
  if (text.starts_with('@')) return telegram_chars(text.substr(1), 1, 64, "_");
  return telegram_digits(text.starts_with('-') ? text.substr(1) : text, 1, 20);
}

bool is_bot_token(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return telegram_digits(text.substr(0, colon), 1, 32) &&
         telegram_chars(text.substr(colon + 1), 1, 128, "_-");
}

bool is_bot_username(std::string_view text) {
  return telegram_chars(text, 5, 32, "_");
}

Result<Json> call(const HttpClient& client, const Endpoints& endpoints, std::string_view token,
                    std::string_view method, const Query& query) {
  base::http::Request request;
  // The address holds the token: it lives only in this request and the transport's error is dropped.
  request.url = endpoints.telegram_api + "/bot" + std::string(token) + "/" + std::string(method);
  if (!query.empty()) {
    request.url += '?';
    request.url += form_encode(query);
  }
  auto response = client.send(std::move(request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  // The part after the colon is the bot's secret: hidden on its own too, however a reply quotes it.
  const std::string_view secret =
      token.substr(token.find(':') == std::string_view::npos ? 0 : token.find(':') + 1);
  const int status = response->status;
  if (status == 409) return errors::failed(errors::kTelegramWebhook);
  if (response->success()) {
    const std::string body = TRY(read_body_limited(*response));
    auto reply = base::json::parse(body);
    if (!reply) return errors::failed(errors::kInvalidResponse);
    const Json* ok = reply->is_object() ? base::json::find_member(*reply, "ok") : nullptr;
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
      return fail(refusal(errors::kConnectionRejected, body, {token, secret}));
    }
    return std::move(*reply);
  }
  if (status == 400) return fail(refusal(errors::kInvalidInput, response->body, {token, secret}));
  if (status == 429) return errors::failed(errors::kConnectionFailed);
  return fail(refusal(errors::kConnectionRejected, response->body, {token, secret}));
}

Result<std::string> get_me(const HttpClient& client, const Endpoints& endpoints, std::string_view token) {
  if (!is_bot_token(token)) return errors::failed(errors::kInvalidInput);
  const Json reply = TRY(call(client, endpoints, token, "getMe", {}));
  const Json* result = base::json::find_member(reply, "result");
  if (!result || !result->is_object()) return errors::failed(errors::kInvalidResponse);
  const Json* is_bot = base::json::find_member(*result, "is_bot");
  const std::string* username = base::json::find_text(*result, "username");
  if (!is_bot || !is_bot->is_boolean() || !is_bot->get<bool>() || !username || !is_bot_username(*username)) {
    return errors::failed(errors::kInvalidResponse);
  }
  return *username;
}

Result<TelegramChat> get_chat(const HttpClient& client, const Endpoints& endpoints, std::string_view token,
                                std::string_view chat) {
  if (!is_chat_reference(chat)) return errors::failed(errors::kInvalidInput);
  const Json reply = TRY(call(client, endpoints, token, "getChat", {{"chat_id", std::string(chat)}}));
  const Json* result = base::json::find_member(reply, "result");
  auto parsed = result ? parse_chat(*result) : std::nullopt;
  if (!parsed) return errors::failed(errors::kInvalidResponse);
  return std::move(*parsed);
}

std::optional<TelegramChat> parse_chat(const Json& chat) {
  if (!chat.is_object()) return std::nullopt;
  const Json* id = base::json::find_member(chat, "id");
  std::string id_text;
  if (id && id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    id_text = std::to_string(value);
  } else if (id && id->is_number_integer()) {
    id_text = std::to_string(id->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  const std::string* type = base::json::find_text(chat, "type");
  if (!type || (*type != "private" && *type != "group" && *type != "supergroup" && *type != "channel"))
    return std::nullopt;
  std::string title;
  if (const std::string* text = base::json::find_text(chat, "title")) {
    title = *text;
  } else if (const std::string* username = base::json::find_text(chat, "username")) {
    title = "@" + *username;
  } else if (const std::string* first = base::json::find_text(chat, "first_name")) {
    title = *first;
    if (const std::string* last = base::json::find_text(chat, "last_name")) title += " " + *last;
  } else {
    return std::nullopt;
  }
  const std::u32string scalars = base::decode_utf8(base::trim(title));
  title = base::encode_utf8(std::u32string_view(scalars).substr(0, 120));
  TelegramChat made{.id = std::move(id_text), .title = std::move(title), .kind = *type};
  if (!made.is_valid()) return std::nullopt;
  return made;
}

std::vector<TelegramChat> saved_chats(const std::map<std::string, std::string>& fields) {
  std::vector<TelegramChat> chats;
  if (auto field = fields.find("chats"); field != fields.end()) {
    auto parsed = base::json::parse(field->second);
    if (parsed && parsed->is_array()) {
      for (const Json& entry : *parsed) {
        const std::string* id = base::json::find_text(entry, "id");
        const std::string* title = base::json::find_text(entry, "title");
        const std::string* kind = base::json::find_text(entry, "kind");
        if (!id || !title || !kind) continue;
        TelegramChat chat{.id = *id, .title = *title, .kind = *kind};
        if (chat.is_valid()) chats.push_back(std::move(chat));
      }
    }
  }
  if (auto field = fields.find("chat_id"); field != fields.end() && is_chat_reference(field->second)) {
    const bool listed =
        std::any_of(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == field->second; });
    if (!listed) chats.push_back({.id = field->second, .title = field->second, .kind = "chat"});
  }
  return chats;
}

std::vector<TelegramChat> merge_chats(std::vector<TelegramChat> saved, const std::vector<TelegramChat>& found,
                                      const std::vector<std::string>& removed) {
  std::erase_if(saved, [&](const TelegramChat& chat) {
    return std::find(removed.begin(), removed.end(), chat.id) != removed.end();
  });
  for (const TelegramChat& chat : found) put_chat(saved, chat);
  if (saved.size() > kMaxChats) saved.erase(saved.begin(), saved.end() - kMaxChats);
  return saved;
}

Result<std::string> chats_json(const std::vector<TelegramChat>& chats) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TelegramChat& chat : chats) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = chat.id;
    entry["title"] = chat.title;
    entry["kind"] = chat.kind;
    list.push_back(std::move(entry));
  }
  return base::json::to_compact_string(list);
}

FoundChats scan_updates(const Json& result) {
  FoundChats chats;
  if (!result.is_array()) return chats;
  for (const Json& update : result) {
    if (!update.is_object()) continue;
    if (const Json* membership = base::json::find_member(update, "my_chat_member")) {
      const Json* chat_object =
          membership->is_object() ? base::json::find_member(*membership, "chat") : nullptr;
      auto chat = chat_object ? parse_chat(*chat_object) : std::nullopt;
      const Json* member =
          membership->is_object() ? base::json::find_member(*membership, "new_chat_member") : nullptr;
      const std::string* status = member ? base::json::find_text(*member, "status") : nullptr;
      if (!chat || !status) continue;
      if (*status == "kicked" || *status == "left") {
        std::erase_if(chats.found, [&](const TelegramChat& c) { return c.id == chat->id; });
        if (std::find(chats.removed.begin(), chats.removed.end(), chat->id) == chats.removed.end())
          chats.removed.push_back(chat->id);
      } else {
        drop_id(chats.removed, chat->id);
        put_chat(chats.found, std::move(*chat));
      }
      continue;
    }
    for (std::string_view kind : {"message", "edited_message", "channel_post", "edited_channel_post"}) {
      const Json* message = base::json::find_member(update, kind);
      if (!message || !message->is_object()) continue;
      const Json* chat_object = base::json::find_member(*message, "chat");
      auto chat = chat_object ? parse_chat(*chat_object) : std::nullopt;
      if (!chat) continue;
      drop_id(chats.removed, chat->id);
      put_chat(chats.found, std::move(*chat));
    }
  }
  return chats;
}

Result<std::string> link_url(const Endpoints& endpoints, std::string_view username, std::string_view kind) {
  if (!is_bot_username(username)) return errors::failed(errors::kInvalidInput);
  std::string_view suffix;
  if (kind == "private") {
    suffix = "?start=corvalune";
  } else if (kind == "group") {
    suffix = "?startgroup=corvalune";
  } else if (kind == "channel") {
    suffix = "?startchannel&admin=post_messages";
  } else {
    return errors::failed(errors::kInvalidInput);
  }
  return endpoints.telegram_link + "/" + std::string(username) + std::string(suffix);
}

}  // namespace corvalune::integrations::telegram
