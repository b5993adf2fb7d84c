#pragma once
// The meeting workflows' one durable document, the settings row "workflows.v1": the user's workflow
// settings, the suggestion inbox, and the bookkeeping that keeps follow-up detection and the inbox from
// repeating work. A plain value type with its reader and its writer; the rules that change it live with
// the detection queue (detection.h) and the inbox (inbox.h).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflows/settings.h"

namespace corvalune::workflows {

// The load limits of the document.
inline constexpr std::size_t kMaxDocumentBytes = 6000000;
inline constexpr std::size_t kMaxSuggestions = 100;
inline constexpr std::size_t kMaxBookkeeping = 20000;

struct Evidence {
  std::string stable_id = {};
  std::string fingerprint = {};  // the utterance fingerprint when the suggestion was made
  std::string source = {};       // "microphone" or "system"
  std::int64_t start_ms = 0;
  std::optional<std::string> speaker = {};
  std::string quote = {};

  bool operator==(const Evidence&) const = default;
};

struct SentOutcome {
  std::string action_id = {};
  std::string outcome = {};
  std::optional<std::string> reference = {};
  std::optional<std::string> label = {};
  std::int64_t time_ms = 0;

  bool operator==(const SentOutcome&) const = default;
};

struct SuggestedStep {
  std::string provider = {};
  nlohmann::ordered_json draft = {};  // the prepared action, an object tagged by "action"
  bool opened = false;
  std::optional<SentOutcome> sent = {};

  bool operator==(const SuggestedStep&) const = default;
};

struct Suggestion {
  std::string id = {};
  std::string workflow_id = {};
  std::string workflow_name = {};
  std::int64_t session_id = 0;
  std::string recording_title = {};
  std::int64_t created_ms = 0;
  std::string title = {};
  Evidence evidence = {};
  std::vector<SuggestedStep> steps = {};

  bool operator==(const Suggestion&) const = default;
};

struct FollowupDetection {
  std::int64_t session_id = 0;
  std::string title = {};
  std::uint64_t created = 0;
  std::uint64_t unchecked = 0;  // a retry is offered while above 0

  bool operator==(const FollowupDetection&) const = default;
};

struct WorkflowState {
  std::uint8_t version = 1;
  std::uint64_t config_revision = 0;
  Settings settings = {};
  std::vector<Suggestion> suggestions = {};
  std::map<std::string, std::string> seen = {};  // "<recording>:<workflow>:<stable id>" → fingerprint
  std::vector<std::string> handled = {};
  std::uint64_t set_aside = 0;
  std::vector<std::string> drafted = {};                    // oldest first
  std::map<std::int64_t, std::string> followups_seen = {};  // recording → transcript fingerprint
  std::optional<FollowupDetection> last_detection = {};

  // The compact document text, fields in their fixed order.
  std::string serialize() const;
  // The document, or a description of its first fault.
  static Result<WorkflowState> deserialize(std::string_view text);

  bool operator==(const WorkflowState&) const = default;
};

// The writers of single fields, also used by the state view so its fields are the document's.
nlohmann::ordered_json write_suggestion(const Suggestion& suggestion);
nlohmann::ordered_json serialize_suggestions(const std::vector<Suggestion>& suggestions);
nlohmann::ordered_json write_last_detection(const std::optional<FollowupDetection>& detection);

// The document of a fresh installation, at `config_revision`.
WorkflowState empty_state(std::uint64_t config_revision);
// The loading checks: storage_unavailable for a text that is too long, malformed or beyond the limits,
// invalid_settings for a workflow list that breaks a rule; the earlier built-in instruction of
// "meetings" upgraded.
Result<WorkflowState, WorkflowError> read_state(std::string_view text);

}  // namespace corvalune::workflows
