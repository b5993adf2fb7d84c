/*
 * Turns a title, a text and an item type into the JSON action item, or refuses them when they miss
 * the bounds. Validation works on trimmed copies, and those copies go into both the item and its
 * draft. With a service given, the item also gets the provider id and a draft whose shape depends
 * on the service kind. Destination fields are present but empty, so the draft shows what is still
 * to be filled in.
 */
#include "role_workflows/action_item.h"

#include <string>

#include "base/text.h"

namespace corvalune::role_workflows {
namespace {

using Json = nlohmann::json;

// A draft of the service's kind with every destination field empty.
Json unfilled_draft(ServiceKind service, const std::string& title, const std::string& text) {
  // The title survives only in kinds that have a place for it: Gmail takes it as the subject,
  // while chat messages and Jira comments drop it. The WhatsApp template draft carries neither
  // title nor text.
  switch (service) {
    case ServiceKind::slack_message:
      return Json{{"action", "slack_message"}, {"text", text}, {"channel", ""}};
    case ServiceKind::jira_create:
      return Json{{"action", "jira_create"}, {"title", title},  {"text", text}, {"site", ""},
                  {"project", ""},           {"issue_type", ""}};
    case ServiceKind::jira_comment:
      return Json{{"action", "jira_comment"}, {"issue_key", ""}, {"text", text}, {"site", ""}};
    case ServiceKind::teams_message:
      return Json{{"action", "teams_message"}, {"text", text}, {"team", ""}, {"channel", ""}, {"chat", ""}};
    case ServiceKind::google_chat_message:
      return Json{{"action", "google_chat_message"}, {"text", text}, {"space", ""}};
    case ServiceKind::telegram_message:
      return Json{{"action", "telegram_message"}, {"text", text}, {"chat", ""}};
    case ServiceKind::gmail_send:
      return Json{{"action", "gmail_send"}, {"to", Json::array()}, {"subject", title}, {"text", text}};
    case ServiceKind::docs_create:
      return Json{{"action", "docs_create"}, {"title", title}, {"text", text}};
    case ServiceKind::calendar_create:
      return Json{{"action", "calendar_create"}, {"title", title}, {"text", text}, {"start", ""}, {"end", ""},
                  {"attendees", Json::array()},  {"meet", false}};
    case ServiceKind::whatsapp_template:
      return Json{{"action", "whatsapp_template"}, {"to", ""},      {"template", ""}, {"language", ""},
                  {"parameters", Json::array()},   {"phone_id", ""}};
    case ServiceKind::hubspot_task:
    case ServiceKind::hubspot_note:
    case ServiceKind::salesforce_task:
    case ServiceKind::salesforce_note: {
      // The four CRM kinds share one shape and differ only in provider and kind, so
      // salesforce_note gives provider "salesforce" and kind "note". An unset due is null, not an
      // empty string.
      const bool task = service == ServiceKind::hubspot_task || service == ServiceKind::salesforce_task;
      return Json{{"action", "crm_activity"},
                  {"provider", provider_of(service)},
                  {"kind", task ? "task" : "note"},
                  {"record_type", ""},
                  {"record_id", ""},
                  {"title", title},
                  {"text", text},
                  {"due", nullptr}};
    }
  }
  // Reached only by a value that no case above handles; the draft then holds nothing but its
  // action name.
  return Json{{"action", to_text(service)}};
}

}  // namespace

std::string_view provider_of(ServiceKind service) {
  switch (service) {
    case ServiceKind::slack_message:
      return "slack";
    case ServiceKind::jira_create:
    case ServiceKind::jira_comment:
      return "jira";
    case ServiceKind::teams_message:
      return "teams";
    case ServiceKind::google_chat_message:
      return "google_chat";
    case ServiceKind::telegram_message:
      return "telegram";
    case ServiceKind::gmail_send:
      return "gmail";
    case ServiceKind::docs_create:
      return "google_docs";
    case ServiceKind::calendar_create:
      return "google_calendar";
    case ServiceKind::whatsapp_template:
      return "whatsapp";
    case ServiceKind::hubspot_task:
    case ServiceKind::hubspot_note:
      return "hubspot";
    case ServiceKind::salesforce_task:
    case ServiceKind::salesforce_note:
      return "salesforce";
  }
  // No case matched, so the provider id is empty.
  return "";
}

Result<Json> validate_action_item(std::string_view title, std::string_view text, ItemType type,
                                  std::optional<ServiceKind> service) {
  const std::string trimmed_title(base::trim(title));
  const std::string trimmed_text(base::trim(text));
  // Lengths count Unicode scalars, not bytes, and after trimming: 200 letters with spaces around
  // them pass, 201 letters fail, and a title of spaces alone counts as empty.
  if (trimmed_title.empty() || base::scalar_count(trimmed_title) > 200 || trimmed_text.empty() ||
      base::scalar_count(trimmed_text) > 8000) {
    return fail(uncoded, std::string(kActionItemBounds));
  }
  Json item{{"title", trimmed_title}, {"text", trimmed_text}, {"item_type", to_text(type)}};
  // Without a service the item has no provider or draft key at all, so readers must test for them.
  if (service) {
    item["provider"] = provider_of(*service);
    item["draft"] = unfilled_draft(*service, trimmed_title, trimmed_text);
  }
  return item;
}

}  // namespace corvalune::role_workflows
