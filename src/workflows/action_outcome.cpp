/*
 * Marks a suggestion's step as delivered and derives a short label from the service's reference.
 * The change is made on a copy of the cached state under the manager's lock and committed by
 * save_state, so the early returns discard it whole. The open ids are gathered under that lock but
 * handed to the reminder after it.
 */
#include "workflows/action_outcome.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "follow_up_reminder/reminder.h"
#include "store/store_handle.h"
#include "workflows/inbox.h"
#include "workflows/manager.h"

namespace corvalune::workflows {
namespace {

// Accepts 1 to 49 characters of A to Z, 0 to 9 or underscore; OPS passes and ops does not.
bool is_key_prefix(std::string_view text) {
  if (text.empty() || text.size() > 49) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::optional<std::string> jira_label(std::string_view provider, std::string_view reference) {
  if (provider != "jira") return std::nullopt;
  constexpr std::string_view kBrowse = "/browse/";
  const std::size_t at = reference.find(kBrowse);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = reference.substr(at + kBrowse.size());
  // A query or fragment is cut off first, so OPS-42?x=1 and OPS-42#note both leave OPS-42. The
  // split is at the first hyphen and the whole remainder must be digits, so OPS-42/edit and A-B-1
  // give none.
  key = key.substr(0, key.find_first_of("#?"));
  const std::size_t dash = key.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!is_key_prefix(key.substr(0, dash)) || !base::is_ascii_digits(key.substr(dash + 1)))
    return std::nullopt;
  return std::string(key);
}

void record_action_outcome(MeetingWorkflows& manager, follow_up_reminder::FollowUpReminder* reminder,
                           const ActionOutcome& outcome) {
  const base::Slot<store::StoreHandle>* slot = manager.services().store;
  std::shared_ptr<store::StoreHandle> store = slot ? slot->get() : nullptr;
  if (!store || !store->is_open()) return;
  std::vector<std::string> open_ids;
  {
    auto locked = manager.lock();
    if (!locked) return;
    MeetingWorkflows::Data& data = **locked;
    if (!load_state(data, *store)) return;
    WorkflowState copy = *data.cached;
    auto found =
        std::find_if(copy.suggestions.begin(), copy.suggestions.end(),
                     [&](const Suggestion& suggestion) { return suggestion.id == outcome.suggestion; });
    if (found == copy.suggestions.end() || outcome.step >= found->steps.size()) return;
    SuggestedStep& step = found->steps[outcome.step];
    // An index in range could still name a different step, so the provider has to match too.
    if (step.provider != outcome.provider) return;
    step.opened = true;
    // A later outcome for the same step replaces the earlier record.
    step.sent = SentOutcome{
        .action_id = outcome.action_id,
        .outcome = outcome.outcome,
        .reference = outcome.reference,
        .label = outcome.reference ? jira_label(outcome.provider, *outcome.reference) : std::nullopt,
        .time_ms = outcome.time_ms};
    // Must come before the copy is moved into save_state, and after the step is marked opened.
    open_ids = open_suggestion_keys(copy.suggestions);
    if (!save_state(data, *store, std::move(copy))) return;
  }
  // The reminder and the windows take their own locks, after the manager's is released.
  if (reminder) reminder->schedule(open_ids);
  manager.emit_changed();
}

}  // namespace corvalune::workflows
