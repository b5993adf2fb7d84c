#pragma once
// The outcome of an action that came from a meeting-workflow suggestion: the integrations' execution
// reports what the service answered, and the suggestion's step keeps it (opened, with the sent record),
// so the inbox shows the delivery and the reminder panel lets the suggestion go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::follow_up_reminder {
class FollowUpReminder;
}

namespace corvalune::workflows {

class MeetingWorkflows;

struct ActionOutcome {
  std::string suggestion;  // the suggestion's id
  std::uint64_t step = 0;  // the index of its step
  std::string provider;    // the provider id the action went to
  std::string action_id;
  std::string outcome;
  std::optional<std::string> reference = {};
  std::int64_t time_ms = 0;
};

// The issue key of a Jira browse link ("…/browse/OPS-42?…" → "OPS-42"); none for any other provider or
// reference.
std::optional<std::string> jira_label(std::string_view provider, std::string_view reference);

// Records the outcome on the suggestion's step and saves the document; then the reminder keeps only the
// suggestions still open and the windows are told. Reports nothing: a store that is not open, a document
// that does not load, a suggestion or step that is gone, a provider that differs or a failed save leave
// everything as it was, without the reminder or the event.
void record_action_outcome(MeetingWorkflows& manager, follow_up_reminder::FollowUpReminder* reminder,
                           const ActionOutcome& outcome);

}  // namespace corvalune::workflows
