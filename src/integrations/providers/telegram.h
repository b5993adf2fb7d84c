#pragma once
// The Telegram Bot API client: the bot token's check, Bot API calls, chats read from Bot API chat objects,
// the connection's saved chat list, and the public links that add the bot somewhere.
//
// The Bot API carries the bot token in the request path, so a request address is itself a credential:
// it is built only inside `call`, never kept, logged or put into an error text.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/http.h"

namespace corvalune::integrations::telegram {

struct TelegramChat {
  std::string id;  // decimal chat id, or "@" and a public user name
  std::string title;
  std::string kind;  // "private", "group", "supergroup", "channel", or "chat" (known by its id only)
  bool operator==(const TelegramChat&) const = default;
  // An id of a chat reference form, a single-line title of at most 120 UTF-16 units, a known kind.
  bool is_valid() const;
};

using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxChats = 50;

// An optional "-" and 1 to 20 digits, or "@" and 1 to 64 ASCII letters, digits and "_".
bool is_chat_reference(std::string_view text);
// 1 to 32 digits, ":", 1 to 128 ASCII letters, digits, "_" and "-".
bool is_bot_token(std::string_view text);
// 5 to 32 ASCII letters, digits and "_".
bool is_bot_username(std::string_view text);

// GETs a Bot API method. Errors: "connection_failed" (transport, 429), "telegram_webhook" (409),
// "invalid_input" (400, with Telegram's description), "connection_rejected" (other statuses, with the
// description; "ok" not true), "invalid_response". No error text ever holds the token.
Result<nlohmann::json> call(const HttpClient& client, const Endpoints& endpoints, std::string_view token,
                              std::string_view method, const Query& query);

// The bot's user name. Errors: "invalid_input" (token form, checked before any request), "invalid_response"
// (not a bot, or no valid user name), the errors of `call`.
Result<std::string> get_me(const HttpClient& client, const Endpoints& endpoints, std::string_view token);
// One chat by reference. Errors: "invalid_input" (reference form, checked first), "invalid_response", the
// errors of `call`.
Result<TelegramChat> get_chat(const HttpClient& client, const Endpoints& endpoints, std::string_view token,
                                std::string_view chat);

// A Bot API Chat object as a valid chat, or none.
std::optional<TelegramChat> parse_chat(const nlohmann::json& chat);
// The valid chats of the field "chats", then the field "chat_id" as a chat of kind "chat".
std::vector<TelegramChat> saved_chats(const std::map<std::string, std::string>& fields);
// Drops the removed ids, puts each found chat in (in place, else at the end), keeps the last kMaxChats.
std::vector<TelegramChat> merge_chats(std::vector<TelegramChat> saved, const std::vector<TelegramChat>& found,
                                      const std::vector<std::string>& removed);
// The compact JSON array of {"id","title","kind"} objects.
Result<std::string> chats_json(const std::vector<TelegramChat>& chats);

struct FoundChats {
  std::vector<TelegramChat> found;
  std::vector<std::string> removed;
};
// Reads the chats of a "getUpdates" result: chats the bot heard from or was added to, and chats it left.
FoundChats scan_updates(const nlohmann::json& result);

// The bot's public link for "private", "group" or "channel". Errors: "invalid_input".
Result<std::string> link_url(const Endpoints& endpoints, std::string_view username, std::string_view kind);

}  // namespace corvalune::integrations::telegram
