// The readers of the Slack, Telegram, Jira, Google, Teams, WhatsApp and CRM clients, and the draft
// reader, on whatever a provider answers: the first byte picks the reader, the rest is the reply body. Checks what must hold for any reply: chats and sites
// that come out pass their own rules, a saved chat list never passes fifty, and a refusal's text never
// holds the secret the request carried.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "integrations/draft.h"
#include "integrations/http.h"
#include "integrations/providers/crm.h"
#include "integrations/providers/jira.h"
#include "integrations/providers/slack.h"
#include "integrations/providers/teams.h"
#include "integrations/providers/telegram.h"
#include "integrations/providers/whatsapp.h"
#include "integrations/text_checks.h"

namespace {

namespace integrations = corvalune::integrations;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void read_json(std::uint8_t which, const nlohmann::json& reply) {
  switch (which % 12) {
    case 0: {
      for (const auto& chat : integrations::telegram::scan_updates(reply).found) check(chat.is_valid());
      if (auto chat = integrations::telegram::parse_chat(reply)) check(chat->is_valid());
      break;
    }
    case 1: {
      auto channels = integrations::slack::parse_channels(reply);
      for (const auto& channel : channels) check(integrations::slack::is_conversation_id(channel.id));
      integrations::slack::sort_destinations(channels);
      auto people = integrations::slack::parse_users(reply);
      integrations::slack::destination_order(people);
      (void)integrations::slack::next_cursor(reply);
      break;
    }
    case 2: {
      if (auto grant = integrations::slack::exchange_code(reply))
        check(integrations::slack::is_bot_token(grant->access_token));
      break;
    }
    case 3: {
      const std::string text =
          reply.is_string() ? reply.get<std::string>() : corvalune::base::json::to_compact_string(reply);
      for (const auto& site : integrations::jira::parse_sites({{"sites", text}})) {
        check(integrations::jira::is_site_id(site.id) && integrations::url_is_https(site.url));
      }
      const auto merged = integrations::telegram::merge_chats(
          integrations::telegram::saved_chats({{"chats", text}, {"chat_id", "@x"}}),
          integrations::telegram::scan_updates(reply).found, {});
      check(merged.size() <= integrations::telegram::kMaxChats);
      break;
    }
    case 6: {
      // Teams: whatever Graph answers, listed teams, channels and chats pass their own forms.
      if (auto team = integrations::teams::parse_team(reply)) check(integrations::teams::is_guid(team->id));
      if (auto channel = integrations::teams::parse_channel(reply))
        check(integrations::teams::is_conversation_id(channel->id));
      if (auto chat = integrations::teams::parse_chat(reply, "own")) {
        check(integrations::teams::is_conversation_id(chat->id) && !chat->name.empty());
      }
      break;
    }
    case 7: {
      // WhatsApp: a listed template renders with its own count of values.
      if (auto listed = integrations::whatsapp::next_template(reply)) {
        check(listed->parameters <= integrations::whatsapp::kMaxParameters);
        check(integrations::whatsapp::render_template(reply, std::vector<std::string>(listed->parameters, "v"))
                  .has_value());
      }
      (void)integrations::whatsapp::find_templates(reply, "t", "en");
      break;
    }
    case 8: {
      for (std::string_view object : {"contacts", "companies", "deals"}) {
        for (const auto& found : integrations::providers::crm::hubspot_search_results(reply, object))
          check(!found.name.empty() && !found.id.empty());
      }
      if (auto type = integrations::providers::crm::hubspot_association_type(reply))
        check(*type >= 1 && *type <= 99999);
      (void)integrations::providers::crm::hubspot_name_parts(reply, "firstname,lastname");
      break;
    }
    case 9: {
      for (const auto& found : integrations::providers::crm::salesforce_search_results(reply, "Contact", "003"))
        check(found.id.starts_with("003") && !found.name.empty());
      break;
    }
    case 10: {
      // A draft that reads is written back into one that reads the same.
      if (auto draft = integrations::draft_from_json(reply)) {
        check(integrations::draft_from_json(integrations::draft_to_json(*draft)) == draft);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint8_t which = data[0];
  // Readers of raw bodies.
  const integrations::HttpClient no_network;
  const integrations::Endpoints endpoints;
  const auto post = integrations::slack::post_message(no_network, endpoints, std::nullopt, body);
  check(!post.reference);
  const std::string key = integrations::jira::created_issue_reference(body);
  check(key == "unknown" || integrations::jira::is_issue_key(key));
  (void)integrations::jira::comment_reference(body);
  constexpr std::string_view kSecret = "123456:SECRET-token_x";
  const std::string refused = integrations::refusal("connection_rejected", body, {kSecret}).text();
  check(refused.find(kSecret) == std::string::npos);
  check(refused.find('\n') == std::string::npos);
  if (auto parsed = corvalune::base::json::parse(body)) read_json(which, *parsed);
  return 0;
}
