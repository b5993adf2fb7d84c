#pragma once
// The automation scheduler: a pass walks the completed meetings (workflow_arrivals) from each enabled
// "meeting" and "schedule" automation's cursor, queues runs for those that pass the automation's filters,
// moves the cursors and report times, records the pass's error under "workflow.scheduler.error" (shown by
// the review inbox), and asks the run queue to start. A pass runs when a workflow row changed (a meeting
// arrived, an automation was saved, a run moved on: the store tells after the commit), when the next
// report falls due, and again a few seconds after a pass that could not finish; at rest it sleeps.
//
// A pass is one transaction, and each automation works inside a savepoint of its own: an automation that
// fails (its row cannot be used, or a statement fails) is rolled back alone and reported, and the others
// go on. A meeting the run queue refuses (its transcript is gone) is skipped and reported rather than
// refused again on every pass; only a full queue holds an automation back until there is room.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::role_workflows {

class WorkflowRuns;

inline constexpr std::string_view kSchedulerErrorKey = "workflow.scheduler.error";
inline constexpr std::string_view kInvalidInterval =
    "A scheduled workflow has an invalid report frequency. Save its automatic start again.";
inline constexpr std::size_t kArrivalBatch = 50;

// One pass at `now` (Unix seconds). None when the store is not open (nothing is recorded then); otherwise
// the text recorded for the pass: empty when every automation went through. `changed`, when given, is set
// when the text differs from the one recorded before (the review inbox shows it).
std::optional<std::string> run_scheduler_pass(store::StoreHandle* store, std::int64_t now, bool* changed = nullptr);

// When the next report of an enabled "schedule" automation falls due (Unix seconds), if any does.
Result<std::optional<std::int64_t>> next_report_due(store::StoreHandle& store);

class AutomationScheduler {
 public:
  // `retry` is the wait before another pass after one that could not finish (no store yet, or an
  // automation failed); `longest_rest` the longest sleep between two passes, so a report falls due on
  // time after the machine slept and a row written by another program is seen. `error_changed` is
  // called after a pass recorded another text than the one before.
  AutomationScheduler(base::Slot<store::StoreHandle>& store, base::Slot<WorkflowRuns>& runs,
                      std::chrono::milliseconds retry = std::chrono::seconds(5),
                      std::function<void()> error_changed = {},
                      std::chrono::milliseconds longest_rest = std::chrono::minutes(10));
  // Stops and joins the thread.
  ~AutomationScheduler();
  AutomationScheduler(const AutomationScheduler&) = delete;
  AutomationScheduler& operator=(const AutomationScheduler&) = delete;

  // A pass at once, then one each time something wakes it (see the top of this file).
  Result<void> start();
  void stop();
  // A pass soon, whatever the scheduler waits for.
  void wake();

 private:
  // One pass; answers how long the scheduler may sleep before the next.
  std::chrono::milliseconds pass();

  base::Slot<store::StoreHandle>& store_;
  base::Slot<WorkflowRuns>& runs_;
  std::chrono::milliseconds retry_;
  std::chrono::milliseconds longest_rest_;
  std::function<void()> error_changed_;
  // Counts the wakes; shared with the store's listener, which may outlive the scheduler.
  std::shared_ptr<base::Guarded<std::uint64_t>> wakes_ = std::make_shared<base::Guarded<std::uint64_t>>();
  // The store the listener was given to.
  std::weak_ptr<store::StoreHandle> listened_;
  std::unique_ptr<base::NamedThread> thread_;
};

}  // namespace corvalune::role_workflows
