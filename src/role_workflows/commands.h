#pragma once
// The role workflows' commands: the library of saved workflows, their runs (list, read, start by hand,
// retry, cancel, remove), the review inbox with approvals and prepared service actions, and the automatic
// starts of a saved workflow.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "role_workflows/runs.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::role_workflows {

class WorkflowRuns;

inline constexpr std::string_view kDefinitionChanged = "This workflow changed. Reload it before saving.";
inline constexpr std::string_view kLibraryFull = "The local workflow library is full.";
inline constexpr std::int64_t kMaxDefinitions = 200;

inline constexpr std::string_view kCannotRetry = "This run cannot be retried. Refresh its status.";
// A cancel that finds nothing to cancel says so rather than answering as if it had.
inline constexpr std::string_view kNothingToCancel = "This run has already ended. Nothing was cancelled.";
inline constexpr std::string_view kReviewPending = "Approve or reject this review before dismissing it.";
inline constexpr std::string_view kApprovalNotCurrent = "This approval is no longer current.";
inline constexpr std::string_view kNoApprovalPending = "No approval is pending.";
inline constexpr std::string_view kTriggerInvalid = "Choose a trigger and a future first report time.";
inline constexpr std::string_view kTriggerChanged = "This trigger changed. Reload it before saving.";

inline constexpr std::int64_t kListedRuns = 30;
inline constexpr std::int64_t kInboxRuns = 200;

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
  // The run queue; the commands ask it to start after they queued or released a run.
  base::Slot<WorkflowRuns>* runs = nullptr;
  // Marks one run, and its steps that were running or waiting, "cancelled"; the caller holds the
  // connection. Empty: only the status is changed.
  std::function<Result<void>(store::Connection& db, std::int64_t run)> cancel_rows = {};
  // Told after every automation save, kept or refused: intent automations belong to the meeting workflows.
  std::function<void()> automations_changed = {};
};

// What a run or inbox command's work returns: the value, or the failure; a run that is gone or changed
// keeps its kind, any other failure (a text) has none.
using RunAnswer = Result<command::CommandValue, RunError>;

// A run refusal as the page receives it: its code beside its sentence; a failure of no kind keeps the code
// it was made with.
inline command::CommandError run_failure(RunError error) {
  command::CommandError answer(error.failure);
  if (error.code != RunRefusal::other) answer.code = std::string(run_refusal_code(error.code));
  return answer;
}

// The handler of `work`.
template <RunAnswer (*work)(CommandServices&, const command::CommandCall&)>
command::CommandResult run_handler(CommandServices& services, const command::CommandCall& call) {
  auto answer = work(services, call);
  if (answer) return std::move(answer).value();
  return std::unexpected(run_failure(std::move(answer).error()));
}

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kDefinitionCommands[] = {
    {"workflow_definitions", 17, command::kSync},
    {"workflow_save", 17, command::kSync},
    {"workflow_delete", 17, command::kSync},
};

// workflow_definitions, workflow_save, workflow_delete.
Result<void> install_definition_commands(command::Registrar& registrar, CommandServices& services);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kRunCommands[] = {
    {"workflow_retry", 17, command::kSync},
    {"workflow_runs", 17, command::kSync},
    {"workflow_run", 17, command::kSync},
    {"workflow_start", 17, command::kSync},
    {"workflow_cancel", 17, command::kSync},
    {"workflow_remove_run", 17, command::kSync},
};

// workflow_runs, workflow_run, workflow_start, workflow_retry, workflow_cancel, workflow_remove_run.
Result<void> install_run_commands(command::Registrar& registrar, CommandServices& services);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kInboxCommands[] = {
    {"workflow_inbox", 17, command::kSync},
    {"workflow_inbox_dismiss", 17, command::kSync},
    {"workflow_approve", 17, command::kSync},
    {"workflow_action_draft", 17, command::kSync},
};

// workflow_inbox, workflow_inbox_dismiss, workflow_approve, workflow_action_draft.
Result<void> install_inbox_commands(command::Registrar& registrar, CommandServices& services);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kAutomationCommands[] = {
    {"workflow_automations", 17, command::kSync},
    {"workflow_automation_save", 17, command::kSync},
};

// workflow_automations, workflow_automation_save.
Result<void> install_automation_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::role_workflows
