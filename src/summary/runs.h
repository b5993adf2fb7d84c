#pragma once
// Every finished recording gets a saved summary and, where it has none, a title: one thread per recording
// the capture service bridge has just stored, and a backlog worker that catches up recordings whose
// summary is missing or was written in an older format. `Summaries` owns those threads (stopped and
// joined at exit), the lock that lets one saved summary be written at a time, and the registry of
// recordings whose summary is being written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/state_revision.h"
#include "base/thread_group.h"
#include "summary/store.h"
#include "summary/writer.h"

namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::summary {

// The reason a summary waits when no local model can write it; the page adds nothing to it.
inline constexpr std::string_view kNoModelText =
    "No local model is ready to write summaries. Choose a model in Settings › Local AI; the summary is "
    "written once it is ready.";

inline constexpr std::string_view kTooShortText = "This recording is too short to summarize.";
inline constexpr std::string_view kNothingUsableText = "The model wrote nothing usable for this recording.";

// Why a summary was not written, where the status shown acts on it: a recording too short stays so with
// any model, so its own reason is shown rather than the model's.
enum class SummaryRefusal {
  other,
  too_short,  // kTooShortText
};
using SummaryError = Error<SummaryRefusal>;

// What the summaries reach outside themselves, filled in by their shared view (component.h).
struct Services {
  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  // True while the capture service is capturing a recording; the backlog gives way to it.
  std::function<bool()> capture_listening;
  // True once transcript search has indexed the words of every recording (vectors may still wait); the
  // backlog's summaries wait for it.
  std::function<bool()> search_ready;
  // Memory enrichment of a finished recording: the number of windows the run recorded (0: no progress),
  // or its error. Runs after every end-of-recording summary attempt and in the backlog's catch-up; none
  // leaves recordings unenriched.
  std::function<Result<std::uint64_t>(std::int64_t recording_id)> enrich_recording = {};
};

// Memory enrichment of a finished recording, as the memory enrichment module provides it to the summaries'
// threads (it is built on the summaries' language model); empty: recordings are not enriched.
struct Enrichment {
  std::function<Result<std::uint64_t>(std::int64_t recording_id)> enrich_recording = {};
};

// A recording whose saved summary is being written, or whose regeneration failed.
struct RecordingStatus {
  enum class Kind { running, failed } kind = Kind::running;
  std::string error;
  // The reason stands with any model and on every retry (the recording is too short), so the page
  // offers neither.
  bool lasting = false;
};

// A recording's summary run as the page reads it.
struct SummaryStatus {
  bool running = false;
  std::optional<std::string> error;  // of its last failed run
  bool error_lasts = false;          // see RecordingStatus::lasting
  bool operator==(const SummaryStatus&) const = default;
};

// What one recording's summary run needs: its first transcript lines.
struct SummaryJob {
  std::vector<TranscriptLine> lines;
};

// How a backlog run went.
struct BacklogReport {
  std::size_t summarized = 0;  // recordings whose run stored a summary or the empty placeholder
  std::size_t failed = 0;      // recordings whose run failed; they stay in the backlog
  std::size_t skipped = 0;     // candidates too short to summarise, or whose summary the user edited
};

// Whether a recording needs a summary and, if so, its input. Without `force`, a recording with a summary
// of the current version needs none; with it, one whose stored summary is blank is written again.
Result<std::optional<SummaryJob>> load_summary_job(store::StoreHandle& store, std::int64_t recording_id,
                                                   bool force);

class Summaries {
 public:
  explicit Summaries(Services services);
  // Stops and joins the threads.
  ~Summaries();
  Summaries(const Summaries&) = delete;
  Summaries& operator=(const Summaries&) = delete;

  // Starts the end-of-recording summary of a stored recording on its own thread.
  void start_recording_summary(std::int64_t recording_id);
  // Starts the backlog worker unless one runs.
  void start_summary_backlog();
  // Writes and stores one recording's summary and title (under the generation lock).
  Result<void> summarize_recording(std::int64_t recording_id);
  // The backlog's work, on the calling thread: the summaries, then the memory enrichment catch-up.
  BacklogReport summarize_backlog();
  // Writes the missing summaries and titles of `recordings` in order with another caller's model (a
  // Discover run's), holding the generation lock, and tells the page of each recording whose saved
  // summary is then non-empty (also when a later recording fails); those recordings, or the first
  // failure.
  Result<std::vector<std::int64_t>> prepare_summaries(const std::vector<std::int64_t>& recordings,
                                                      const summary_final::GenerateFn& generate,
                                                      const summary_final::ContextFn& context);
  // Writes one recording's summary again on its own thread unless one is being written; false when a
  // summary of the recording was being written already.
  bool start_regeneration(std::int64_t recording_id);
  // The regeneration itself, on the calling thread.
  Result<void, SummaryError> regenerate_recording(std::int64_t recording_id);

  // Why no summary can be written now when the reason is the model (none chosen, none installed or not
  // running), or none while a model is ready or getting ready.
  std::optional<std::string> model_problem() const;
  // True when a chosen model answers or is loading: the moment the backlog is worth another try.
  bool model_ready() const;
  // Transcript search has indexed every recording (false when nobody says).
  bool search_ready() const { return services_.search_ready && services_.search_ready(); }

  // Ends every model request of these threads at once; later starts are refused.
  void request_stop() { stopping_.store(true, std::memory_order_release); }
  // The same, and joins the threads.
  void stop();
  // Waits until no summary thread runs (for tests).
  bool wait_idle(std::chrono::milliseconds limit);

  // Whether a summary of the recording is being written now, and the error of its last failed
  // regeneration.
  SummaryStatus read_recording_status(std::int64_t recording_id) const;
  // The revision of every recording's saved-summary view (base/state_revision.h): read before the view,
  // counted after each change (a status, a written summary, an edit or a chosen template).
  std::uint64_t view_revision() const { return view_revision_.current(); }
  void view_changed() { view_revision_.changed(); }

  // The generation the writers use; tests replace it before anything starts.
  summary_final::GenerateFn generate;

 private:
  void spawn(std::string name, std::function<void()> body);
  void end_of_recording(std::int64_t recording_id);
  // Starts the recording's memory enrichment on its own thread.
  void start_enrichment(std::int64_t recording_id);
  void summary_phase(BacklogReport& report);
  // Enriches the most recently ended recording with windows left to read, one after another, until none
  // is left or a run makes no progress.
  void enrichment_phase();
  void emit_recording_summary(std::int64_t recording_id);
  // Records a failed run for the page: the model's problem when there is one, else the run's own error.
  void record_failure(std::int64_t recording_id, const SummaryError& error);

  // Holds off every other writer of a saved summary.
  Result<base::GateHold> lock_generation();
  // Notes a recording whose summary is being written, or whose regeneration failed; none clears the entry.
  void set_recording_status(std::int64_t recording_id, std::optional<RecordingStatus> status);

  Services services_;
  base::Gate generation_gate_;
  base::Guarded<std::vector<std::pair<std::int64_t, RecordingStatus>>> statuses_;
  base::StateRevision view_revision_;
  std::atomic<bool> backlog_running_{false};
  std::atomic<bool> stopping_{false};
  base::ThreadGroup workers_;
};

// The summaries while their threads run, shared by the component that runs and joins them: what starts
// summary work (a recording's summary, the backlog, the missing summaries of a question) takes this rather
// than the summaries alone, so it starts after that component and stops before the threads are joined.
struct RunningSummaries {
  Summaries& summaries;
};

}  // namespace corvalune::summary
