#pragma once
// The meeting-workflow manager: the cached "workflows.v1" document with its load, its one save (which also
// queues the runs of intent automations for new suggestions), the settings replacement and reset, and the
// follow-up detection queue with the worker that examines finished recordings one at a time.
//
// Two parts, each behind its own lock: the state part (the cached document and the detection's live
// fields) and the queue part (the waiting jobs, a channel). Lock order: the state part, then the queue
// part, then the store. The operations on `Data` are called with the state part held by the caller.
//
// At exit (stop()) the worker is cancelled: it ends before its next job, and a model request it waits on
// ends with the language model bridge. Jobs still waiting are dropped, with a line on stderr: detection is
// asked for again when a recording is next finished or the user asks for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread_group.h"
#include "store/recording_types.h"
#include "workflows/failure.h"
#include "workflows/settings.h"
#include "workflows/state.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflows {

inline constexpr std::size_t kMaxQueuedJobs = 16;

struct DetectionJob {
  std::int64_t session_id = 0;
  std::uint64_t generation = 0;  // filled in when queued
  bool force_followups = false;  // asked by the user: detect even when off or unchanged
  bool check_intents = false;
  bool intents_only = false;

  bool operator==(const DetectionJob&) const = default;
};

// What a detection hands back to the worker.
struct DetectionOutcome {
  enum class Kind { failed, completed };
  Kind kind = Kind::completed;
  // failed: the code; completed: the code of a follow-up detection that failed while the rest completed.
  std::string text = {};
  bool wants_intents_pass = false;

  static DetectionOutcome failure(std::string code) { return {Kind::failed, std::move(code), false}; }
};

// The waiting jobs in the order the worker takes them: at most one per recording. A job for a recording
// that waits already merges into the waiting one (same generation) or replaces it (a newer one); a job
// for another recording is refused once `capacity` wait. The intents pass that a finished detection asks
// for continues work already admitted, so it is never refused.
class DetectionOrder {
 public:
  bool push(DetectionJob& job, std::size_t capacity);
  std::optional<DetectionJob> pop();
  bool empty() const { return jobs_.empty(); }
  std::size_t size() const { return jobs_.size(); }
  std::deque<DetectionJob> take_all() { return std::exchange(jobs_, {}); }

  // Drops the waiting job of `recording`, if any.
  void withdraw(std::int64_t recording);
  // Queues the intents pass of a finished job: into the waiting job of its recording when one waits.
  void continue_with(const DetectionJob& pass);
  const std::deque<DetectionJob>& jobs() const { return jobs_; }

 private:
  std::deque<DetectionJob>::iterator waiting(std::int64_t recording);

  std::deque<DetectionJob> jobs_;
};
using DetectionQueue = base::Channel<DetectionJob, DetectionOrder>;

class MeetingWorkflows;

// One job as the detection sees it.
struct DetectionContext {
  MeetingWorkflows& manager;
  std::shared_ptr<store::StoreHandle> store;
  std::int64_t recording = 0;
  std::uint64_t generation = 0;
  std::vector<store::UtteranceRow> transcript;
  std::string transcript_fingerprint;
  WorkflowState state;  // a copy of the cached state
  bool run_followups = false;
  bool check_intents = false;
};

using Detection = std::function<DetectionOutcome(DetectionContext& context)>;

struct DetectionServices {
  const base::Slot<store::StoreHandle>* store = nullptr;
  // Examines one recording; empty: every job completes without doing anything.
  Detection detect = {};
  // Tells every window that the workflows changed ("corvalune://workflows", payload null).
  std::function<void()> emit_changed = {};
  // Cancels one model request by its id.
  std::function<void(const std::string& id)> cancel_model_request = {};
  // The pause before each job (and before the worker notices an empty queue).
  std::chrono::milliseconds spacing{2000};
  // Starts the worker's thread; empty: a thread of the manager's own, joined by stop().
  std::function<Result<void>(std::function<void(std::stop_token)> body)> start_thread = {};
};

class MeetingWorkflows {
 public:
  struct Data {
    std::optional<WorkflowState> cached;
    std::string load_error;
    std::uint64_t settings_generation = 0;
    // The detection's live fields.
    std::string status_text;
    std::optional<std::int64_t> detecting_session;
    // Whether the running job is still looking for its meeting's follow-ups: false from the moment it saved
    // them, though it may go on to check the meeting's workflows, and for a pass that checks them alone.
    bool finding_followups = false;
    bool detection_active = false;
    std::optional<std::string> pending_request;  // the running detection's outstanding model request
    std::optional<DetectionJob> retry_job;
    std::uint64_t generation = 0;  // results of jobs of an older generation are dropped
  };
  MeetingWorkflows() = default;
  explicit MeetingWorkflows(DetectionServices services) : services_(std::move(services)) {}
  ~MeetingWorkflows();
  MeetingWorkflows(const MeetingWorkflows&) = delete;
  MeetingWorkflows& operator=(const MeetingWorkflows&) = delete;

  Result<base::Guarded<Data>::Locked> lock() { return data_.lock(); }
  // The jobs waiting now, first the next one.
  std::vector<DetectionJob> queued_jobs();

  // Finished recordings are queued only while set (detection switched on, or an intent automation).
  std::atomic<bool> work_pending{false};
  std::atomic<bool> worker_running{false};
  // A job was refused as full since the worker last found the queue empty.
  std::atomic<bool> queue_overflowed{false};

  // Reloads under the manager's lock and recomputes `work_pending`; a failure is kept as the load error.
  void refresh_from_store(const base::Slot<store::StoreHandle>& store);
  // After the document was rewritten behind the cache (a recording deleted): pending detection is
  // cancelled, the cache dropped and the document read again.
  void forget_cached_state(const base::Slot<store::StoreHandle>& store);

  // Queues a job or merges it into the waiting one of its recording, and starts the worker when none
  // runs. Takes both locks itself.
  Result<void, WorkflowError> queue_detection(DetectionJob job);
  // Drops the waiting jobs, makes running work stale and cancels its outstanding model request.
  void cancel_pending_detection();
  // The same with the state part already held; returns the model request to cancel once it is released.
  std::optional<std::string> cancel_locked(Data& data);
  void cancel_model_request(const std::optional<std::string>& id);

  // Called by the running detection around each model request, so a cancel reaches it. False (and nothing
  // registered) when the job's generation is already stale: the request must not be sent.
  bool begin_model_request(std::uint64_t generation, const std::string& id);
  void end_model_request();

  void emit_changed();
  // At exit: no new worker starts; the running one stops before its next job and is joined; the jobs
  // still waiting are dropped.
  void stop();
  const DetectionServices& services() const { return services_; }

 private:
  void run_worker(std::stop_token stop);
  // Records a job's outcome under the state part (step 10 of the worker loop).
  void record_outcome(Data& data, const DetectionJob& job, DetectionOutcome outcome);

  base::Guarded<Data> data_;
  DetectionQueue queue_{kMaxQueuedJobs};
  DetectionServices services_;
  base::ThreadGroup threads_;
};

Result<void, WorkflowError> load_state(MeetingWorkflows::Data& data, store::StoreHandle& store);
// Writes the whole document under "workflows.v1" in one transaction that also queues the runs of intent
// automations for new suggestions, then caches it. On any failure neither the row nor the cache change.
Result<void, WorkflowError> save_state(MeetingWorkflows::Data& data, store::StoreHandle& store,
                                       WorkflowState state);
Result<void, WorkflowError> replace_settings(MeetingWorkflows::Data& data, store::StoreHandle& store,
                                             Settings settings, std::uint64_t expected_revision);
// Detection is switched on, or an enabled intent automation with a condition exists.
bool detection_wanted(store::StoreHandle& store, const MeetingWorkflows::Data& data);

// The enabled intent automations as workflows ("workflow-<id>-r<revision>", no steps); with a recording,
// only those whose title and label filters match it.
Result<std::vector<Workflow>, WorkflowError> intent_automations_for_recording(
    store::StoreHandle& store, std::optional<std::int64_t> recording);
// The title filter of an automation: contained in the title, both lower-cased; empty matches everything.
bool title_matches(std::string_view title, std::string_view filter);

// The transcript of one recording for a job: recording_too_large beyond 10,000 utterances (a caller
// leaves the findings that point into such a recording alone).
Result<std::vector<store::UtteranceRow>, WorkflowError> load_recording_transcript(store::StoreHandle& store,
                                                                                  std::int64_t recording);
std::string utterance_fingerprint(const store::UtteranceRow& utterance);
std::string transcript_fingerprint(const std::vector<store::UtteranceRow>& transcript);

}  // namespace corvalune::workflows
