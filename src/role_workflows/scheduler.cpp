/*
 * Turns finished meetings into queued runs on a background thread and works out after each pass
 * how long that thread may sleep. pass() attaches a listener to the current store, then
 * run_scheduler_pass has pass_in_transaction call advance_automation for each enabled row. The
 * resulting text, empty or the first error, is saved as a setting and also decides between a short
 * retry and a longer rest. wake() and the store's listener raise a shared count, which the loop in
 * start() compares with the value it saw before its pass.
 */
#include "role_workflows/scheduler.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/result.h"
#include "base/stop_wakes_waiters.h"
#include "base/text.h"
#include "base/thread.h"
#include "role_workflows/manager.h"
#include "role_workflows/runs.h"
#include "store/settings.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

// enabled_automations fills this by position, so the fields must stay in the order of its SELECT
// columns.
struct ScheduledAutomation {
  std::int64_t workflow_id = 0;
  std::int64_t revision = 0;
  std::string mode;
  std::string title_filter;
  std::int64_t interval_hours = 0;
  std::int64_t next_due = 0;
  // The seq of the last arrival walked; the next walk takes only greater ones.
  std::int64_t cursor = 0;
  std::string graph;
  std::string label_filter;
  std::string meeting_scope;
};

struct Arrival {
  std::int64_t seq = 0;
  std::int64_t session_id = 0;
  std::string title;
};

Result<std::vector<ScheduledAutomation>> enabled_automations(store::Connection& db) {
  std::vector<ScheduledAutomation> out;
  auto select = TRY(db.prepare(
      "SELECT workflow_id, revision, mode, title_filter, interval_hours, next_due, cursor, graph, "
      "label_filter, "
      "meeting_scope FROM workflow_automation WHERE enabled=1 AND mode IN ('meeting','schedule')"));
  while (TRY(select.step())) {
    out.push_back({select.column_int64(0), select.column_int64(1), select.column_text(2),
                   select.column_text(3), select.column_int64(4), select.column_int64(5),
                   select.column_int64(6), select.column_text(7), select.column_text(8),
                   select.column_text(9)});
  }
  return out;
}

// Rows come in seq order, which lets the caller take the last one's seq as its new cursor.
Result<std::vector<Arrival>> next_arrivals(store::Connection& db, std::int64_t cursor) {
  std::vector<Arrival> out;
  auto select = TRY(
      db.prepare("SELECT a.seq, a.session_id, coalesce(s.title, s.calendar_title, '') FROM workflow_arrivals "
                 "a JOIN sessions "
                 "s ON s.id=a.session_id WHERE a.seq>?1 AND s.ended_at IS NOT NULL ORDER BY a.seq LIMIT ?2"));
  TRY(select.bind_all(cursor, static_cast<std::int64_t>(kArrivalBatch)));
  while (TRY(select.step()))
    out.push_back({select.column_int64(0), select.column_int64(1), select.column_text(2)});
  return out;
}

// Both filters must pass, and an empty one passes everything. The title filter is a substring in
// any case, so "stand" matches "Daily Standup"; the label must equal a whole session label,
// ignoring ASCII case.
Result<bool> arrival_matches(store::Connection& db, const ScheduledAutomation& automation,
                             const Arrival& arrival) {
  if (!automation.title_filter.empty() &&
      base::lower_case(arrival.title).find(base::lower_case(automation.title_filter)) == std::string::npos) {
    return false;
  }
  if (automation.label_filter.empty()) return true;
  auto select = TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM session_labels WHERE session_id=?1 AND label=?2 COLLATE NOCASE)"));
  TRY(select.bind_all(arrival.session_id, automation.label_filter));
  // EXISTS yields exactly one row, so the step's own answer needs no check.
  TRY(select.step());
  return select.column_int64(0) != 0;
}

// One automation's share of a pass, inside its savepoint. `skipped` gets the refusal of a meeting (or a
// report) that is passed over so the automation does not stick on it.
Result<void> advance_automation(store::Connection& db, const ScheduledAutomation& automation,
                                std::int64_t now, std::optional<std::string>& skipped) {
  const bool schedule = automation.mode == "schedule";
  if (schedule && automation.next_due > now) return ok();  // not due
  // Refused before the due time is worked out below, where an interval of zero would divide by
  // zero.
  if (schedule && automation.interval_hours <= 0) return fail(uncoded, std::string(kInvalidInterval));
  const std::vector<Arrival> arrivals = TRY(next_arrivals(db, automation.cursor));
  std::vector<Arrival> matching;
  for (const Arrival& arrival : arrivals) {
    if (TRY(arrival_matches(db, automation, arrival))) matching.push_back(arrival);
  }
  // Moves past every arrival read, matching or not, so meetings the filters turn down do not fill
  // the next batch again.
  std::int64_t cursor = arrivals.empty() ? automation.cursor : arrivals.back().seq;
  std::int64_t next_due = automation.next_due;

  // A refusal other than a full queue belongs to that meeting (or report): it is passed over.
  auto queue = [&](QueuedRun run) -> Result<void> {
    auto queued = queue_run(db, run);
    if (queued) return ok();
    // Failing makes the caller roll back the savepoint: the cursor stays put and runs queued
    // earlier in this call are undone, so the same meetings come up again.
    if (queued.error().is(QueueRefusal::queue_full)) return fail(uncoded, queued.error().message());
    if (!skipped) skipped = queued.error().message();
    return ok();
  };
  // Part of each event key, by which queue_run recognises a run queued before. Under another
  // revision the same meeting gets a new key.
  const std::string prefix = fmt::format("{}:{}:", automation.workflow_id, automation.revision);
  if (schedule) {
    if (!matching.empty()) {
      // One run covers the batch, whose size equals kMaxMeetings. For workflow 7, revision 3, due
      // at 1000 and a cursor moving from 120 to 170, the key is "schedule:7:3:1000:120:170".
      QueuedRun run{.workflow_id = automation.workflow_id,
                    .graph_text = automation.graph,
                    .meetings = {},
                    .origin = "schedule",
                    .event_key = fmt::format("schedule:{}{}:{}:{}", prefix, automation.next_due,
                                             automation.cursor, cursor),
                    .input = "{}"};
      for (const Arrival& arrival : matching) run.meetings.push_back(arrival.session_id);
      TRY(queue(std::move(run)));
    }
    // A full batch may have more behind it, so next_due stays in the past and the next pass goes
    // on from the new cursor. Exactly fifty arrivals take a second, empty walk before the due time
    // moves.
    if (arrivals.size() < kArrivalBatch) {
      const std::int64_t step = automation.interval_hours * 3600;
      // Lands on the first due time after now and keeps the original rhythm. Due at 1000 with a
      // one-hour interval and now 9000: 8000 / 3600 + 1 = 3 steps, so 11800.
      next_due =
          automation.next_due + step * (std::max<std::int64_t>(0, now - automation.next_due) / step + 1);
      if (automation.meeting_scope == "all") cursor = 0;
    }
  } else {
    for (const Arrival& arrival : matching) {
      // The key leaves out the cursor, so a meeting walked twice under one revision still gets one
      // run.
      TRY(queue(QueuedRun{.workflow_id = automation.workflow_id,
                          .graph_text = automation.graph,
                          .meetings = {arrival.session_id},
                          .origin = "meeting",
                          .event_key = fmt::format("meeting:{}{}", prefix, arrival.session_id),
                          .input = "{}"}));
    }
  }
  // Written only when it moved: a written automation row wakes the scheduler for another pass.
  auto update = TRY(db.prepare(
      "UPDATE workflow_automation SET cursor=?2, next_due=?3 WHERE workflow_id=?1 AND (cursor<>?2 OR next_due<>?3)"));
  TRY(update.bind_all(automation.workflow_id, cursor, next_due));
  TRY(update.execute());
  return ok();
}

// The text is the first failure or skip, empty when there was none; a failed Result means the pass
// as a whole could not be carried out.
Result<std::string> pass_in_transaction(store::Connection& db, std::int64_t now) {
  // Most passes find nothing enabled: they take no write lock from the recording's writes.
  if (TRY(enabled_automations(db)).empty()) return std::string();
  std::string first_error;
  TRY(store::in_immediate_transaction(db, [&]() -> Result<void> {
    // Read again inside the transaction, since rows may have changed after the check above.
    for (const ScheduledAutomation& automation : TRY(enabled_automations(db))) {
      TRY(db.execute_batch("SAVEPOINT automation"));
      std::optional<std::string> skipped;
      auto advanced = advance_automation(db, automation, now, skipped);
      if (!advanced) {
        // This automation alone is undone; the pass goes on with the next one.
        TRY(db.execute_batch("ROLLBACK TO automation"));
        if (first_error.empty()) first_error = advanced.error().text();
      } else if (skipped && first_error.empty()) {
        first_error = *skipped;
      }
      // ROLLBACK TO undoes the work but leaves the savepoint open, so both paths must release it.
      TRY(db.execute_batch("RELEASE automation"));
    }
    return ok();
  }));
  return first_error;
}

}  // namespace

// `changed` is left alone when the text is the same, so the caller must set it to false first. An
// empty text replaces an older error.
std::optional<std::string> run_scheduler_pass(store::StoreHandle* store, std::int64_t now, bool* changed) {
  if (!store || !store->is_open()) return std::nullopt;
  std::string recorded;
  {
    // Lives only in this block, so the connection is given up before the settings calls use the
    // store.
    auto db = store->connection();
    if (!db) {
      recorded = db.error().text();
    } else {
      auto pass = pass_in_transaction(**db, now);
      recorded = pass ? *pass : pass.error().text();
    }
  }
  // Written only when it changed: a pass every few seconds would otherwise write the same line each time.
  const auto stored = store::load_setting(*store, kSchedulerErrorKey);
  if (!stored || stored->value_or("") != recorded) {
    auto saved = store::save_setting(*store, kSchedulerErrorKey, recorded);
    if (changed) *changed = saved.has_value();
    base::ignore_failure(std::move(saved), "the next pass writes its outcome again");
  }
  return recorded;
}

// An automation without a usable interval is left out: advance_automation refuses it, so its due
// time would never move.
Result<std::optional<std::int64_t>> next_report_due(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto select = TRY(db->prepare(
      "SELECT min(next_due) FROM workflow_automation WHERE enabled=1 AND mode='schedule' AND interval_hours>0"));
  // min() over no rows still gives one row holding NULL, so the null test is what detects that
  // nothing is scheduled.
  if (!TRY(select.step()) || select.column_is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(select.column_int64(0));
}

// Keeps references to both slots, so they must outlive the scheduler.
AutomationScheduler::AutomationScheduler(base::Slot<store::StoreHandle>& store,
                                         base::Slot<WorkflowRuns>& runs, std::chrono::milliseconds retry,
                                         std::function<void()> error_changed,
                                         std::chrono::milliseconds longest_rest)
    : store_(store),
      runs_(runs),
      retry_(retry),
      longest_rest_(longest_rest),
      error_changed_(std::move(error_changed)) {}

AutomationScheduler::~AutomationScheduler() {
  stop();
}

// Does nothing while a thread exists. start() and stop() use thread_ without a lock, so they must
// not overlap.
Result<void> AutomationScheduler::start() {
  if (thread_) return ok();
  thread_ = std::make_unique<base::NamedThread>("workflow-scheduler", [this](std::stop_token stop) {
    const base::StopWakesWaiters stop_wakes(*wakes_, stop);
    while (!stop.stop_requested()) {
      // Read before the pass, so a change committed during it brings another.
      auto seen = wakes_->try_with_locked([](std::uint64_t& wakes) { return wakes; });
      if (!seen) return;
      const auto rest = pass();
      const auto deadline = std::chrono::steady_clock::now() + rest;
      // Asleep until something wakes it, the rest ends or a stop is requested.
      auto waited = wakes_->wait_until(
          [&](std::uint64_t& wakes) { return wakes != *seen || stop.stop_requested(); }, deadline,
          [](std::uint64_t&, bool) {});
      if (!waited) return;
    }
  });
  return ok();
}

// Must not be called from error_changed_, which runs on the scheduler's thread: that thread would
// be joining itself.
void AutomationScheduler::stop() {
  if (!thread_) return;
  thread_->request_stop();
  thread_->join();
  thread_.reset();
  // Comes after the join because pass() sets listened_ on the scheduler's thread without a lock.
  // Resetting it lets a later start() register again.
  if (auto store = listened_.lock()) store->set_workflow_listener({});
  listened_.reset();
}

// The count keeps a wake from getting lost: one that arrives during a pass makes it differ from
// `seen`, so the wait ends at once.
void AutomationScheduler::wake() {
  base::ignore_failure(wakes_->try_with_locked([](std::uint64_t& wakes) { ++wakes; }),
                       "a poisoned lock ends the scheduler's wait itself");
  wakes_->notify_all();
}

std::chrono::milliseconds AutomationScheduler::pass() {
  auto store = store_.get();
  // Holds on the first pass with an open store, and again when the slot has been given another
  // one.
  if (store && store->is_open() && listened_.lock() != store) {
    // Told of every commit that changes a workflow row; the wake count outlives this scheduler.
    store->set_workflow_listener([wakes = wakes_] {
      base::ignore_failure(wakes->try_with_locked([](std::uint64_t& count) { ++count; }),
                           "a poisoned lock ends the scheduler's wait itself");
      wakes->notify_all();
    });
    listened_ = store;
  }
  bool changed = false;
  const auto recorded = run_scheduler_pass(store.get(), base::clock().unix_seconds(), &changed);
  // This return also guards the dereference of store further down.
  if (!recorded) return retry_;
  // The page reads the inbox again when told, rather than asking every few seconds.
  if (changed && error_changed_) error_changed_();
  // Runs after an error too, since other automations may have queued something.
  if (auto runs = runs_.get()) runs->start_next_queued_run();
  if (!recorded->empty()) return retry_;
  auto due = next_report_due(*store);
  if (!due) return retry_;
  if (!*due) return longest_rest_;
  // An overdue report gives 0 and so another pass at once. With the default ten-minute limit, one
  // due in 90 seconds gives 90 seconds and one due in two hours gives ten minutes.
  const std::int64_t seconds = std::max<std::int64_t>(0, **due - base::clock().unix_seconds());
  return std::min<std::chrono::milliseconds>(longest_rest_, std::chrono::seconds(seconds));
}

}  // namespace corvalune::role_workflows
