// The follow-up detection queue: merging per recording, the bound of sixteen, the worker's outcomes and
// retry, an intents-only pass, cancellation reaching the running model request, a worker that could not
// start, and the content fingerprints.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/wait.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using workflows::DetectionContext;
using workflows::DetectionJob;
using workflows::DetectionOutcome;
using workflows::MeetingWorkflows;

// Puts a NUL byte between parts, with none at either end. The `first` flag is needed because
// testing `out.empty()` would drop the separator after an empty first part.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += '\0';
    first = false;
    out += part;
  }
  return out;
}

// Hashes the expected text directly, so the fingerprint tests compare against a value computed
// apart from the code under test.
std::string sha(std::string_view text) {
  base::Sha256 hash;
  hash.update(text);
  return base::to_hex(hash.finish());
}

// Offers two managers: one whose jobs stay in the queue to be inspected, and one that really runs
// them. The callbacks capture `this`, so a manager must not outlive the fixture; the tests keep
// theirs as locals.
class DetectionQueue : public WorkflowFixture {
 protected:
  // A manager whose worker only starts when the test lets it (`held` keeps the body).
  std::unique_ptr<MeetingWorkflows> held_manager() {
    // `start_thread` stores the body and reports success, so the manager believes it has a worker
    // while nothing takes jobs off the queue.
    return std::make_unique<MeetingWorkflows>(workflows::DetectionServices{
        .store = &app_.store,
        .detect = {},
        .emit_changed = {},
        .cancel_model_request = {},
        .spacing = std::chrono::milliseconds(1),
        .start_thread = [this](std::function<void(std::stop_token)> body) -> Result<void> {
          held_ = std::move(body);
          ++starts_;
          return ok();
        }});
  }
  std::unique_ptr<MeetingWorkflows> running_manager(workflows::Detection detect) {
    // No `start_thread` is given here, so `detect` runs on the manager's own worker. State shared
    // with the test therefore has to be atomic or guarded by a mutex.
    auto manager = std::make_unique<MeetingWorkflows>(workflows::DetectionServices{
        .store = &app_.store,
        .detect = std::move(detect),
        .emit_changed = [this] { ++emitted_; },
        .cancel_model_request = [this](const std::string& id) {
          // Records the id under `mutex_` before notifying, so a `detect` body waiting on `wake_`
          // finds it in the list when it wakes.
          std::lock_guard lock(mutex_);
          cancelled_.push_back(id);
          wake_.notify_all();
        },
        .spacing = std::chrono::milliseconds(1)});
    manager->refresh_from_store(app_.store);
    return manager;
  }
  std::vector<DetectionJob> jobs(MeetingWorkflows& manager) {
    return manager.queued_jobs();
  }
  // Tells that the worker has ended, not that the jobs succeeded. Tests wait for this before
  // reading results.
  bool idle(MeetingWorkflows& manager) { return !manager.worker_running.load(); }

  std::function<void(std::stop_token)> held_;
  int starts_ = 0;
  std::atomic<int> emitted_{0};
  // Guards `cancelled_` and pairs with `wake_`.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> cancelled_;
};

TEST_F(DetectionQueue, JobsMergePerRecordingAndTheSeventeenthRecordingIsRefused) {
  auto manager = held_manager();
  ASSERT_TRUE(manager->queue_detection({.session_id = 1, .check_intents = true, .intents_only = true}));
  ASSERT_TRUE(manager->queue_detection({.session_id = 1, .force_followups = true, .intents_only = false}));
  ASSERT_EQ(jobs(*manager).size(), 1u);
  // The fields are recording, generation, forced follow-ups, intent check and intents-only.
  // Merging keeps a wish that either request had (false or true gives true), but intents-only
  // survives only if both asked for it: true and false gives false.
  EXPECT_EQ(jobs(*manager)[0], (DetectionJob{1, 0, true, true, false}));
  EXPECT_EQ(starts_, 1);  // the second request found the worker running

  // After a cancellation the new generation's request replaces the waiting one... which the cancel emptied.
  manager->cancel_pending_detection();
  EXPECT_TRUE(jobs(*manager).empty());
  ASSERT_TRUE(manager->queue_detection({.session_id = 1, .check_intents = true}));
  // The cancel raised the generation from 0 to 1, and the new job is stamped with it. Forced
  // follow-ups is false again, so nothing leaked from the dropped job.
  EXPECT_EQ(jobs(*manager)[0], (DetectionJob{1, 1, false, true, false}));

  // Recording 1 is already waiting, so ids 2 to 16 add fifteen more and bring the queue to its
  // bound of sixteen.
  for (std::int64_t id = 2; id <= 16; ++id) ASSERT_TRUE(manager->queue_detection({.session_id = id}));
  EXPECT_EQ(manager->queue_detection({.session_id = 17}), workflows::workflow_failure(workflows::WorkflowFailure::queue_full));
  EXPECT_TRUE(manager->queue_overflowed.load());
  // Recording 16 is already waiting, so this request merges into its job and needs no new place,
  // even in a full queue.
  EXPECT_TRUE(manager->queue_detection({.session_id = 16, .force_followups = true}));
  EXPECT_EQ(jobs(*manager).size(), 16u);
}

TEST_F(DetectionQueue, AWorkerThatCouldNotStartIsStartedByTheNextJob) {
  int attempts = 0;
  std::function<void(std::stop_token)> body;
  // `attempts` and `body` are declared before the manager, so they outlive the lambda that refers
  // to them.
  MeetingWorkflows manager(workflows::DetectionServices{
      .store = &app_.store,
      .start_thread = [&](std::function<void(std::stop_token)> run) -> Result<void> {
        if (++attempts == 1) return fail(uncoded, std::string("Resource temporarily unavailable"));
        body = std::move(run);
        return ok();
      }});
  // The request succeeds although its thread did not start: the job is kept and `worker_running`
  // stays false, which is what lets the next request try again.
  ASSERT_TRUE(manager.queue_detection({.session_id = 1}));
  EXPECT_FALSE(manager.worker_running.load());
  ASSERT_TRUE(manager.queue_detection({.session_id = 2}));
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(manager.worker_running.load());
  // The body is moved out only on the successful attempt, so a non-empty one confirms that the
  // second start was given real work.
  EXPECT_TRUE(body);
}

// At exit the waiting jobs are dropped (nothing would run them) and later ones are refused, not kept
// for a worker that never comes.
TEST_F(DetectionQueue, StopDropsTheWaitingJobsAndRefusesLaterOnes) {
  auto manager = held_manager();
  ASSERT_TRUE(manager->queue_detection({.session_id = 1}));
  ASSERT_TRUE(manager->queue_detection({.session_id = 2}));
  manager->stop();
  EXPECT_TRUE(jobs(*manager).empty());
  // A refused request must not enter the queue either, hence the second look at it below.
  EXPECT_FALSE(manager->queue_detection({.session_id = 3}));
  EXPECT_TRUE(jobs(*manager).empty());
}

TEST_F(DetectionQueue, TheWorkerRecordsOutcomesKeepsRetriesAndRunsAnIntentsOnlyPass) {
  const std::int64_t first = add_recording("One", {{"a", "Ann", "We ship Friday.", 0}});
  const std::int64_t second = add_recording("Two", {{"b", std::nullopt, "Later.", 0}});
  // `detect` appends to `seen` on the worker thread while the test reads it from its own.
  std::mutex seen_mutex;
  std::vector<std::tuple<std::int64_t, bool, bool>> seen;
  auto manager = running_manager([&](DetectionContext& context) {
    {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(context.recording, context.run_followups, context.check_intents);
    }
    EXPECT_EQ(context.transcript_fingerprint, workflows::transcript_fingerprint(context.transcript));
    // Recording two completes, with the last field of its outcome equal to `run_followups`. That
    // is true on the first pass, which asks for an intents-only pass, and false on the second, so
    // the extra pass does not ask for another.
    if (context.recording == first) return DetectionOutcome::failure("workflow_model_unavailable");
    // The first run of the second recording asks for an intents-only pass.
    return DetectionOutcome{DetectionOutcome::Kind::completed, "", !context.run_followups ? false : true};
  });
  // Both jobs force follow-ups, so they run them whatever the automatic setting is.
  ASSERT_TRUE(manager->queue_detection({.session_id = first, .force_followups = true}));
  ASSERT_TRUE(manager->queue_detection({.session_id = second, .force_followups = true}));
  ASSERT_TRUE(eventually([&] { return idle(*manager); }));
  {
    std::lock_guard lock(seen_mutex);
    // Two jobs give three calls: `first` fails once and is not retried by itself, then `second`
    // runs follow-ups, then intents alone.
    EXPECT_EQ(seen, (std::vector<std::tuple<std::int64_t, bool, bool>>{
                        {first, true, false}, {second, true, false}, {second, false, true}}));
  }
  // The state is read through the manager's lock, taken after the worker has gone idle so that the
  // last outcome is already recorded.
  auto locked = manager->lock();
  ASSERT_TRUE(locked);
  // The failure was followed by completed jobs, which cleared the status; the retry is the last job's.
  EXPECT_EQ((*locked)->status_text, "");
  EXPECT_FALSE((*locked)->retry_job);
  EXPECT_FALSE((*locked)->detection_active);
  EXPECT_GT(emitted_.load(), 0);
}

TEST_F(DetectionQueue, AFailedJobBecomesTheRetryAndAutomaticJobsFollowTheSwitch) {
  const std::int64_t recording = add_recording("One", {{"a", "Ann", "We ship Friday.", 0}});
  std::atomic<int> runs{0};
  // Starts as true so that the false seen later must have been written by `detect`.
  std::atomic<bool> followups{true};
  auto manager = running_manager([&](DetectionContext& context) {
    ++runs;
    followups = context.run_followups;
    return DetectionOutcome::failure("workflow_followup_detection_failed");
  });
  // Automatic detection is off: a stored recording's job runs the intent check alone.
  ASSERT_TRUE(manager->queue_detection({.session_id = recording, .check_intents = true}));
  // `runs` rises inside `detect`, before its outcome is recorded. Waiting for idle as well keeps
  // the checks below from reading the state too early.
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(*manager); }));
  EXPECT_FALSE(followups.load());
  auto locked = manager->lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->status_text, "workflow_followup_detection_failed");
  // The retry is the job as it was queued. Its intents-only flag is still false, although this run
  // was narrowed to the intent check.
  EXPECT_EQ((*locked)->retry_job, (DetectionJob{recording, 0, false, true, false}));
}

TEST_F(DetectionQueue, CancellingReachesTheRunningModelRequestAndDropsItsResult) {
  const std::int64_t recording = add_recording("One", {{"a", "Ann", "We ship Friday.", 0}});
  std::atomic<bool> started{false};
  auto manager = running_manager([&](DetectionContext& context) {
    // Registers the request id under the job's generation, which is how a later cancel knows what
    // to stop. A refusal means the job was cancelled first.
    if (!context.manager.begin_model_request(context.generation, "discover-meeting-draft-0")) {
      return DetectionOutcome::failure("not sent");
    }
    // Set after the request is registered, so the test cannot cancel before there is a request to
    // reach.
    started = true;
    std::unique_lock lock(mutex_);
    // The predicate covers a cancel that arrives before the wait begins. The 20 second limit turns
    // a lost cancel into a failed test rather than a hang.
    wake_.wait_for(lock, std::chrono::seconds(20), [&] { return !cancelled_.empty(); });
    // Released before calling back into the manager, because the cancel callback takes this same
    // mutex.
    lock.unlock();
    context.manager.end_model_request();
    return DetectionOutcome::failure("workflow_followup_detection_failed");
  });
  ASSERT_TRUE(manager->queue_detection({.session_id = recording, .force_followups = true}));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Moves the generation from 0 to 1. The running job is now stale, and so is the request for
  // generation 0 tried further down.
  manager->cancel_pending_detection();
  ASSERT_TRUE(eventually([&] { return idle(*manager); }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(cancelled_, std::vector<std::string>{"discover-meeting-draft-0"});
  }
  // A stale generation is not allowed to start a request at all.
  EXPECT_FALSE(manager->begin_model_request(0, "late"));
  auto locked = manager->lock();
  // `detect` did return a failure, which for a current job would have set both the status text and
  // the retry.
  ASSERT_TRUE(locked);
  // The result of the cancelled job never reached the state.
  EXPECT_EQ((*locked)->status_text, "");
  EXPECT_FALSE((*locked)->retry_job);
}

TEST(DetectionFingerprints, FollowTheirFixedRendering) {
  // Pairs a row with the text its fingerprint must hash: source, start, end, speaker and text. An
  // absent speaker is written `None`. A present one is wrapped in `Some("...")` with quotes, tabs
  // and backslashes escaped, so a speaker actually named None reads differently.
  const struct {
    store::UtteranceRow row;
    std::string rendered;
  } cases[] = {
      {{{.source = "system", .start_ms = 10, .end_ms = 20, .speaker = std::nullopt, .text = "Hi"}, ""},
       joined({"system", "10", "20", "None", "Hi"})},
      {{{.source = "microphone", .start_ms = -5, .end_ms = 0, .speaker = "A \"q\"\t\\", .text = "x"}, ""},
       joined({"microphone", "-5", "0", R"(Some("A \"q\"\t\\"))", "x"})},
  };
  for (const auto& c : cases) EXPECT_EQ(workflows::utterance_fingerprint(c.row), sha(c.rendered));
  store::UtteranceRow a = cases[0].row;
  a.stable_id = "";
  store::UtteranceRow b = a;
  // Moving the end from 20 to 21 is the sole difference between the two rows, so timing alone must
  // change the fingerprint.
  b.end_ms = 21;
  EXPECT_NE(workflows::utterance_fingerprint(a), workflows::utterance_fingerprint(b));
  EXPECT_EQ(workflows::transcript_fingerprint({}), sha(""));
  // Entries follow the order of the rows, with a newline between them and none after the last, so
  // reordering these two would give another hash.
  EXPECT_EQ(workflows::transcript_fingerprint({a, b}),
            sha(":" + workflows::utterance_fingerprint(a) + "\n:" + workflows::utterance_fingerprint(b)));
}

TEST_F(DetectionQueue, ATranscriptBeyondTenThousandUtterancesIsTooLarge) {
  const std::int64_t recording = add_recording("Long", {});
  // The recursion counts from 0 to 9999, which makes exactly 10000 rows.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
       "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
       "SELECT " + std::to_string(recording) + ", i, 's' || i, 'system', i, i + 1, 1, 'w' FROM n");
  // The limit itself is still allowed.
  EXPECT_EQ(workflows::load_recording_transcript(*store_, recording)->size(), 10000u);
  // Index 10000 is the 10001st utterance. The load must then fail outright instead of returning a
  // shortened transcript.
  exec("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES(" +
       std::to_string(recording) + ", 10000, 'extra', 'system', 20000, 20001, 1, 'w')");
  EXPECT_EQ(workflows::load_recording_transcript(*store_, recording),
            workflows::workflow_failure(workflows::WorkflowFailure::recording_too_large));
}

}  // namespace
}  // namespace corvalune::testing
