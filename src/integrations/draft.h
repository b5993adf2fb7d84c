#pragma once
// A `Draft`: one outside action prepared for a person to review before it is sent. It travels as one JSON
// object whose member "action" names the kind and whose other members are that kind's fields; the reader
// here is the only way a draft comes in (command arguments, workflow suggestions and runs) and the writer
// the only way one goes out. Reading checks shapes only: lengths and forms are the preview's business.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "integrations/records.h"

namespace corvalune::integrations {

// Declaration order: also the order the reader's messages list the kinds in.
enum class DraftKind : std::uint8_t {
  teams_message,
  google_chat_message,
  crm_activity,
  slack_message,
  telegram_message,
  jira_create,
  jira_comment,
  calendar_create,
  gmail_send,
  docs_create,
  whatsapp_template,
};

struct Draft {
  DraftKind kind = DraftKind::slack_message;
  // Text fields by name (defaults filled in); "provider" and "kind" of a CRM activity are kept here as
  // their words.
  std::map<std::string, std::string, std::less<>> texts;
  // List fields ("attendees", "to" of an e-mail, "parameters").
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  bool meet = false;
  std::optional<std::string> due;

  // The text field, or "" when the kind has none of that name.
  const std::string& text(std::string_view name) const;
  const std::vector<std::string>& list(std::string_view name) const;
  bool operator==(const Draft&) const = default;
};

std::string_view draft_kind_id(DraftKind kind);
// The provider whose connection sends the draft (a CRM activity names its own).
IntegrationProvider draft_provider(const Draft& draft);
// The short word the preview shows and the history records: "message", "issue", "task" …
std::string draft_action_label(const Draft& draft);

// Reads a draft; members are read in the order they stand. Errors are the reader's messages ("missing
// field `text`", "unknown field `x`, expected `text` or `channel`", …).
Result<Draft> draft_from_json(const nlohmann::ordered_json& value);
Result<Draft> draft_from_json(const nlohmann::json& value);
// "action" first, then every field of the kind in declared order.
nlohmann::ordered_json draft_to_json(const Draft& draft);

}  // namespace corvalune::integrations
