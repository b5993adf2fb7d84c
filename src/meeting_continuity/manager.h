#pragma once
// The one briefing preparation the application runs at a time. A briefing request answers at once: a
// saved briefing, a status that says why there is none, "preparing" when it started (or found) the job
// for this meeting, or "busy" when another preparation holds the slot and nothing was started for this
// one (the caller asks again later). The job's thread prepares the briefing, saves and reports it, and
// always frees the slot when it ends. After each calendar publication a prefetch pass asks for the
// briefings of the nearest meetings, one preparation after another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "discover/model/model_client.h"
#include "discover/run/discussion.h"
#include "meeting_continuity/candidates.h"
#include "meeting_continuity/checks.h"
#include "meeting_continuity/record.h"
#include "workflow_analysis/analysis.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_continuity {

// Another preparation holds the slot; nothing was started for this meeting.
inline constexpr std::string_view kBusy = "busy";

// What the language model's status says, as briefings read it.
struct ModelState {
  std::string provider = {};
  std::string model = {};
  bool needs_setup = false;  // download, local-only use, repair or the runtime required
};

// The Discover run about the earlier meetings, when the application can run one: its id or none.
using DiscussionRequest = discover::DiscussionRequest;

struct BriefingHandles {
  std::function<std::shared_ptr<store::StoreHandle>()> store;
  // The calendar's meetings now (empty when it is not connected).
  std::function<std::vector<BriefingMeeting>()> meetings;
  std::function<ModelState()> model_state;
  // The job's model client, recording its request in flight in the tracker.
  std::function<std::shared_ptr<discover::StageClient>(std::shared_ptr<BriefingRequestTracker>)> model_client;
  // The expected items of the meeting's agenda file (empty when there is none).
  std::function<std::string(std::string_view key)> agenda = [](std::string_view) { return std::string(); };
  std::function<void(std::string_view event, const std::string& payload)> emit;
  std::function<Result<std::optional<std::int64_t>>(const DiscussionRequest&)> discussion;
  workflow_analysis::SpeechActPass speech_acts;
  std::chrono::nanoseconds review_limit = kReviewTimeLimit;
};

class BriefingManager {
 public:
  explicit BriefingManager(BriefingHandles handles) : handles_(std::move(handles)) {}
  ~BriefingManager();
  BriefingManager(const BriefingManager&) = delete;
  BriefingManager& operator=(const BriefingManager&) = delete;

  const BriefingHandles& handles() const { return handles_; }

  // The briefing of `meeting` with its context stamp; blocking (the store and, for a saved briefing, its
  // sources), so callers run it off the main thread.
  Result<BriefingResult> briefing_for_meeting(const BriefingMeeting& meeting, bool retry, std::string_view language);
  Result<BriefingResult> request_briefing(const BriefingMeeting& meeting, bool retry, std::string_view language);

  // Stops the running job, if any: its flag set and its model request withdrawn. It stays in the slot
  // until its thread ends.
  void cancel_current();
  // After a calendar publication: cancels a job whose meeting left the calendar and starts one prefetch
  // pass unless one runs.
  void after_publication(std::vector<BriefingMeeting> meetings, std::string language, std::int64_t now_ms);
  // At exit: cancels the job and joins the job and prefetch threads; nothing starts afterwards.
  void stop();

  // The running job's meeting key and how many jobs were started (for tests and diagnostics).
  std::optional<std::string> running_key();
  std::uint64_t jobs_started();
  // Waits until no job or pass runs (tests).
  void join_idle();

  struct Job {
    std::string event_key;
    std::string fingerprint;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<BriefingRequestTracker> tracker;
    std::uint64_t number = 0;

    void cancel() const;
  };

  // Frees the slot when it still holds job `number`.
  void finish_job(std::uint64_t number);

  // Sends `result` to the window. A prefetch pass sends a briefing only when it differs from the one last
  // sent for its meeting: every calendar check runs a pass, and a page told the same thing again redraws
  // its card for nothing; a page that missed one asks for it. A finished job always sends its result
  // (`always`): a page may be waiting for it after a "preparing" answer.
  void announce(const BriefingResult& result, bool always);

 private:
  struct Slot {
    std::optional<Job> job;
    std::uint64_t jobs_started = 0;
  };

  void prefetch_briefings(std::vector<BriefingMeeting> meetings, std::string language, std::int64_t now_ms);
  // The prefetch thread: asleep until a publication asks for a pass, or it is stopped.
  void prefetch_loop(std::stop_token stop);

  // The pass a publication asked for and the one running; at most one of each, a publication while one
  // runs asks for none (the next check asks again).
  struct PrefetchPass {
    std::vector<BriefingMeeting> meetings;
    std::string language;
    std::int64_t now_ms = 0;
  };
  struct Prefetch {
    std::optional<PrefetchPass> asked;
    bool running = false;
    bool stopped = false;
    // Started with the first pass and kept for the later ones: a calendar check every thirty seconds
    // starts no thread.
    std::unique_ptr<base::NamedThread> thread;
  };

  BriefingHandles handles_;
  base::Guarded<Slot> slot_;
  // The briefing last sent for each meeting key, as sent.
  base::Guarded<std::map<std::string, std::string>> announced_;
  base::Guarded<Prefetch> prefetch_;
  base::ThreadGroup threads_;
};

// The job's inputs as the request hands them over.
struct JobHandover {
  BriefingMeeting meeting;
  std::vector<ContinuityGroup> groups;
  std::string language;
  std::string fingerprint;
  std::string model_identity;
  std::string stamp;
  std::string agenda;
  std::shared_ptr<discover::StageClient> client;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t number = 0;
  std::uint32_t context_budget = 0;
  std::chrono::steady_clock::time_point started;
};

// The job's thread: prepares, saves and reports the briefing, then frees the slot.
void prepare_briefing(BriefingManager& manager, JobHandover job);

// Which meetings a prefetch pass asks for, in order: the next meeting first, then the others within
// 30 minutes back and 3 hours ahead by start, at most three.
std::vector<BriefingMeeting> prefetch_order(const std::vector<BriefingMeeting>& meetings, std::int64_t now_ms);

// A language code of at most 20 ASCII letters, digits or hyphens (empty passes).
bool valid_language(std::string_view language);

}  // namespace corvalune::meeting_continuity
