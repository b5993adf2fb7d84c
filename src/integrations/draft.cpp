#include "integrations/draft.h"

#include <array>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace corvalune::integrations {
namespace {

enum class FieldType { text, list, boolean, crm_provider, crm_kind, optional_text };

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

struct KindSpec {
  std::string_view id;
  std::string_view variant;
  std::vector<FieldSpec> fields;
};

const std::vector<KindSpec>& kind_specs() {
  using enum FieldType;
  static const std::vector<KindSpec> specs = {
      {"teams_message",
       "TeamsMessage",
       {{"text", text, true}, {"team", text, false}, {"channel", text, false}, {"chat", text, false}}},
      {"google_chat_message", "GoogleChatMessage", {{"text", text, true}, {"space", text, false}}},
      {"crm_activity",
       "CrmActivity",
       {{"provider", crm_provider, true},
        {"kind", crm_kind, true},
        {"record_type", text, true},
        {"record_id", text, true},
        {"title", text, true},
        {"text", text, true},
        {"due", optional_text, false}}},
      {"slack_message", "SlackMessage", {{"text", text, true}, {"channel", text, false}}},
      {"telegram_message", "TelegramMessage", {{"text", text, true}, {"chat", text, false}}},
      {"jira_create",
       "JiraCreate",
       {{"title", text, true},
        {"text", text, true},
        {"site", text, false},
        {"project", text, false},
        {"issue_type", text, false}}},
      {"jira_comment",
       "JiraComment",
       {{"issue_key", text, true}, {"text", text, true}, {"site", text, false}}},
      {"calendar_create",
       "CalendarCreate",
       {{"title", text, true},
        {"text", text, true},
        {"start", text, true},
        {"end", text, true},
        {"attendees", list, true},
        {"meet", boolean, true}}},
      {"gmail_send", "GmailSend", {{"to", list, true}, {"subject", text, true}, {"text", text, true}}},
      {"docs_create", "DocsCreate", {{"title", text, true}, {"text", text, true}}},
      {"whatsapp_template",
       "WhatsappTemplate",
       {{"to", text, true},
        {"template", text, true},
        {"language", text, true},
        {"parameters", list, true},
        {"phone_id", text, false}}},
  };
  return specs;
}

const KindSpec& spec_of(DraftKind kind) {
  return kind_specs()[static_cast<std::size_t>(kind)];
}

// "`a`, `b` or `c`" as the reader lists expected names.
std::string expected_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& allowed) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(allowed));
}

template <class J>
Result<Draft> read(const J& value) {
  if (!value.is_object()) return fail(uncoded, "invalid type: expected internally tagged enum Draft");
  auto action = value.find("action");
  if (action == value.end()) return fail(uncoded, "missing field `action`");
  std::vector<std::string_view> kinds;
  for (const auto& spec : kind_specs()) kinds.push_back(spec.id);
  if (!action->is_string()) return fail(uncoded, "invalid type for `action`, expected internally tagged enum Draft");
  const std::string word = action->template get<std::string>();
  std::optional<DraftKind> kind;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == word) kind = static_cast<DraftKind>(i);
  }
  if (!kind) return fail(uncoded, unknown_variant(word, kinds));
  const KindSpec& spec = spec_of(*kind);
  std::vector<std::string_view> names;
  for (const auto& field : spec.fields) names.push_back(field.name);

  Draft draft;
  draft.kind = *kind;
  std::vector<std::string_view> seen;
  for (auto member = value.begin(); member != value.end(); ++member) {
    const std::string& name = member.key();
    if (name == "action") continue;
    const FieldSpec* field = nullptr;
    for (const auto& candidate : spec.fields) {
      if (candidate.name == name) field = &candidate;
    }
    if (!field) return fail(uncoded, fmt::format("unknown field `{}`, expected {}", name, expected_list(names)));
    for (auto earlier : seen) {
      if (earlier == field->name) return fail(uncoded, fmt::format("duplicate field `{}`", name));
    }
    seen.push_back(field->name);
    const auto& item = member.value();
    const auto invalid = [&](std::string_view expected) {
      return fail(uncoded, fmt::format("invalid type for `{}`, expected {}", name, expected));
    };
    switch (field->type) {
      case FieldType::text:
        if (!item.is_string()) return invalid("a string");
        draft.texts.insert_or_assign(std::string(name), item.template get<std::string>());
        break;
      case FieldType::optional_text:
        if (item.is_null()) break;
        if (!item.is_string()) return invalid("a string or null");
        draft.due = item.template get<std::string>();
        break;
      case FieldType::list: {
        if (!item.is_array()) return invalid("a sequence of strings");
        std::vector<std::string> entries;
        for (const auto& entry : item) {
          if (!entry.is_string()) return invalid("a sequence of strings");
          entries.push_back(entry.template get<std::string>());
        }
        draft.lists.insert_or_assign(std::string(name), std::move(entries));
        break;
      }
      case FieldType::boolean:
        if (!item.is_boolean()) return invalid("a boolean");
        draft.meet = item.template get<bool>();
        break;
      case FieldType::crm_provider:
      case FieldType::crm_kind: {
        const std::vector<std::string_view> allowed =
            field->type == FieldType::crm_provider ? std::vector<std::string_view>{"hubspot", "salesforce"}
                                                   : std::vector<std::string_view>{"task", "note"};
        if (!item.is_string()) return invalid("a string");
        const std::string chosen = item.template get<std::string>();
        if (chosen != allowed[0] && chosen != allowed[1]) return fail(uncoded, unknown_variant(chosen, allowed));
        draft.texts.insert_or_assign(std::string(name), chosen);
        break;
      }
    }
  }
  for (const auto& field : spec.fields) {
    const bool present = std::find(seen.begin(), seen.end(), field.name) != seen.end();
    if (present) continue;
    if (field.required) return fail(uncoded, fmt::format("missing field `{}`", field.name));
    if (field.type == FieldType::text) draft.texts.insert_or_assign(std::string(field.name), std::string());
  }
  return draft;
}

}  // namespace

const std::string& Draft::text(std::string_view name) const {
  static const std::string empty;
  auto found = texts.find(name);
  return found == texts.end() ? empty : found->second;
}

const std::vector<std::string>& Draft::list(std::string_view name) const {
  static const std::vector<std::string> empty;
  auto found = lists.find(name);
  return found == lists.end() ? empty : found->second;
}

std::string_view draft_kind_id(DraftKind kind) {
  return spec_of(kind).id;
}

IntegrationProvider draft_provider(const Draft& draft) {
  switch (draft.kind) {
    case DraftKind::teams_message:
      return IntegrationProvider::teams;
    case DraftKind::google_chat_message:
      return IntegrationProvider::google_chat;
    case DraftKind::crm_activity:
      return draft.text("provider") == "salesforce" ? IntegrationProvider::salesforce
                                                    : IntegrationProvider::hubspot;
    case DraftKind::slack_message:
      return IntegrationProvider::slack;
    case DraftKind::telegram_message:
      return IntegrationProvider::telegram;
    case DraftKind::jira_create:
    case DraftKind::jira_comment:
      return IntegrationProvider::jira;
    case DraftKind::calendar_create:
      return IntegrationProvider::google_calendar;
    case DraftKind::gmail_send:
      return IntegrationProvider::gmail;
    case DraftKind::docs_create:
      return IntegrationProvider::google_docs;
    case DraftKind::whatsapp_template:
      return IntegrationProvider::whatsapp;
  }
  return IntegrationProvider::slack;
}

std::string draft_action_label(const Draft& draft) {
  switch (draft.kind) {
    case DraftKind::crm_activity:
      return draft.text("kind");
    case DraftKind::jira_create:
      return "issue";
    case DraftKind::jira_comment:
      return "comment";
    case DraftKind::calendar_create:
      return "meeting";
    case DraftKind::gmail_send:
      return "email";
    case DraftKind::docs_create:
      return "document";
    case DraftKind::whatsapp_template:
      return "template";
    default:
      return "message";
  }
}

Result<Draft> draft_from_json(const nlohmann::ordered_json& value) {
  return read(value);
}

Result<Draft> draft_from_json(const nlohmann::json& value) {
  return read(value);
}

nlohmann::ordered_json draft_to_json(const Draft& draft) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = draft_kind_id(draft.kind);
  for (const auto& field : spec_of(draft.kind).fields) {
    const std::string name(field.name);
    switch (field.type) {
      case FieldType::list:
        out[name] = draft.list(name);
        break;
      case FieldType::boolean:
        out[name] = draft.meet;
        break;
      case FieldType::optional_text:
        out[name] = draft.due ? nlohmann::ordered_json(*draft.due) : nlohmann::ordered_json(nullptr);
        break;
      default:
        out[name] = draft.text(name);
        break;
    }
  }
  return out;
}

}  // namespace corvalune::integrations
