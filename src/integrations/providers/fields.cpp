#include "integrations/providers/fields.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/providers/jira.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {
namespace {

std::unexpected<Failure> invalid() {
  return errors::failed(errors::kInvalidInput);
}

bool of_chars(std::string_view text, std::size_t min, std::size_t max, std::string_view extra) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [&](unsigned char c) {
           return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
         });
}

bool is_graph_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool is_slack_bot_token(std::string_view secret) {
  return secret.size() >= 5 && secret.size() <= 512 && secret.starts_with("xoxb-") &&
         of_chars(secret, 5, 512, "-");
}

bool is_telegram_token(std::string_view secret) {
  const auto colon = secret.find(':');
  if (colon == std::string_view::npos) return false;
  return integrations::ascii_digits(secret.substr(0, colon), 1, 32) &&
         of_chars(secret.substr(colon + 1), 1, 128, "_-");
}

bool is_chat_reference(std::string_view text) {
  if (text.starts_with('@')) return of_chars(text.substr(1), 1, 64, "_");
  return integrations::ascii_digits(text.starts_with('-') ? text.substr(1) : text, 1, 20);
}

// A missing or empty required field is refused.
Result<std::string_view> required(const Connection& connection, std::string_view key) {
  auto found = connection.fields.find(std::string(key));
  if (found == connection.fields.end() || found->second.empty()) return invalid();
  return std::string_view(found->second);
}

std::optional<std::string_view> optional_field(const Connection& connection, std::string_view key) {
  auto found = connection.fields.find(std::string(key));
  if (found == connection.fields.end()) return std::nullopt;
  return std::string_view(found->second);
}

// A stored Telegram chat list: at most 50 records of {id, title, kind}.
bool is_chat_list(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array() || parsed->size() > 50) return false;
  for (const auto& chat : *parsed) {
    if (!chat.is_object()) return false;
    auto id = chat.find("id");
    auto title = chat.find("title");
    auto kind = chat.find("kind");
    if (id == chat.end() || title == chat.end() || kind == chat.end() || !id->is_string() ||
        !title->is_string() || !kind->is_string()) {
      return false;
    }
    const std::string& kind_text = kind->get_ref<const std::string&>();
    if (!is_chat_reference(id->get_ref<const std::string&>()) ||
        !checked_text(title->get_ref<const std::string&>(), 120, true) ||
        (kind_text != "chat" && kind_text != "group" && kind_text != "private" && kind_text != "channel" &&
         kind_text != "supergroup")) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> validate_fields(IntegrationProvider provider, const Connection& connection) {
  if (!checked_text(connection.label, 120, false) || !checked_text(connection.secret, 16'384, false))
    return invalid();
  std::vector<std::string_view> allowed;
  switch (provider) {
    case IntegrationProvider::slack:
      allowed = {"team_id", "bot_user_id"};
      break;
    case IntegrationProvider::jira:
      allowed = {"sites"};
      break;
    case IntegrationProvider::whatsapp:
      allowed = {"phone_id", "business_id"};
      break;
    case IntegrationProvider::telegram:
      allowed = {"bot", "chats", "chat_id"};
      break;
    case IntegrationProvider::teams:
      allowed = {"user_id"};
      break;
    case IntegrationProvider::hubspot:
      allowed = {"portal_id"};
      break;
    case IntegrationProvider::salesforce:
      allowed = {"site", "client_id"};
      break;
    default:
      return invalid();  // the Google actions are connected through their grant
  }
  for (const auto& [key, value] : connection.fields) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return invalid();
  }
  switch (provider) {
    case IntegrationProvider::slack:
      if (!is_slack_bot_token(connection.secret)) return invalid();
      break;
    case IntegrationProvider::jira:
      if (jira_sites::parse_sites(connection.fields).empty()) return invalid();
      break;
    case IntegrationProvider::whatsapp: {
      if (!integrations::ascii_digits(TRY(required(connection, "business_id")), 1, 32)) return invalid();
      if (auto phone = optional_field(connection, "phone_id");
          phone && !integrations::ascii_digits(*phone, 1, 32))
        return invalid();
      break;
    }
    case IntegrationProvider::telegram: {
      if (!is_telegram_token(connection.secret)) return invalid();
      if (auto bot = optional_field(connection, "bot"); bot && !of_chars(*bot, 5, 32, "_")) return invalid();
      if (auto chats = optional_field(connection, "chats"); chats && !is_chat_list(*chats)) return invalid();
      if (auto chat = optional_field(connection, "chat_id"); chat && !is_chat_reference(*chat))
        return invalid();
      break;
    }
    case IntegrationProvider::teams:
      if (!is_graph_id(TRY(required(connection, "user_id")))) return invalid();
      break;
    case IntegrationProvider::hubspot:
      if (!integrations::ascii_digits(TRY(required(connection, "portal_id")), 1, 32)) return invalid();
      break;
    case IntegrationProvider::salesforce:
      if (!crm::salesforce_instance(TRY(required(connection, "site")))) return invalid();
      if (!of_chars(TRY(required(connection, "client_id")), 1, 512, "-._")) return invalid();
      break;
    default:
      return invalid();
  }
  return ok();
}

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

Result<std::string> salesforce_instance(std::string_view site) {
  if (base::ascii_lower(site.substr(0, 8)) != "https://") return invalid();
  std::string_view rest = site.substr(8);
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (path != "/" || host.find_first_of("@:?#[]") != std::string_view::npos) return invalid();
  const std::string lower = base::ascii_lower(host);
  if (!lower.ends_with(kMyDomainSuffix)) return invalid();
  std::string_view labels = std::string_view(lower).substr(0, lower.size() - kMyDomainSuffix.size());
  if (labels.empty()) return invalid();
  while (true) {
    const auto dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (label.empty() || label.size() > 100 || !std::all_of(label.begin(), label.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '-';
        })) {
      return invalid();
    }
    if (dot == std::string_view::npos) break;
    labels = labels.substr(dot + 1);
  }
  return "https://" + lower;
}

}  // namespace corvalune::integrations::providers::crm

namespace corvalune::integrations::providers::jira_sites {

std::vector<jira::JiraSite> parse_sites(const std::map<std::string, std::string>& fields) {
  return jira::parse_sites(fields);
}

}  // namespace corvalune::integrations::providers::jira_sites
