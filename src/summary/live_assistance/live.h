#pragma once
// Live assistance while a recording runs: a running summary of the meeting so far, or a short account of
// how it follows its agenda. `SummaryManager` holds the mode (in memory only; every start begins off),
// what the passes produced, and the one worker thread that runs the passes. The transcript is cut into
// 10-minute spans; each closed span is condensed once (its content hash lets later passes reuse the
// result), and every pass merges the span results with the still-open recent part into the text the page
// shows. A pass remembers the reset generation it started in and throws its result away when a reset
// (a mode change, the end of the recording) came meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/slot.h"
#include "base/thread.h"
#include "store/recording_types.h"
#include "summary/store.h"
#include "summary/templates.h"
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

inline constexpr std::string_view kSummaryEvent = "corvalune://summary";
// At least this long between two passes started by transcript growth.
inline constexpr std::int64_t kPacingIntervalMs = 45'000;
inline constexpr std::int64_t kSpanLengthMs = 600'000;
// A span counts as closed once the transcript reaches this far past its end.
inline constexpr std::int64_t kClosingMarginMs = 30'000;

enum class LiveAssistanceMode : std::uint8_t { off = 0, summary = 1, agenda = 2 };

std::string_view mode_name(LiveAssistanceMode mode);
// "off", "summary" or "agenda"; anything else is none.
std::optional<LiveAssistanceMode> parse_mode(std::string_view text);

// What the page sees of live assistance.
struct SummaryState {
  LiveAssistanceMode mode = LiveAssistanceMode::off;
  std::string text;  // the running summary in summary mode, else ""
  std::uint64_t spans = 0;
  bool running = false;
  bool enabled = false;
  std::optional<std::string> detail;
  std::optional<std::int64_t> updated_ms;
  std::optional<std::string> agenda;  // the tracking lines in agenda mode, when there are any
  bool agenda_enabled = false;
};
std::string state_json(const SummaryState& state);

// One closed span's condensed result.
struct SpanRecord {
  std::string template_id;
  std::string text;
  std::vector<std::int64_t> references;  // summary mode only
  std::uint64_t index = 0;
  std::uint64_t hash = 0;
};

// FNV-1a over the span's turns (text, speaker, start and end); agenda mode continues over the agenda, so
// that a changed agenda makes every span stale.
std::uint64_t span_hash(const std::vector<TranscriptLine>& turns, const std::optional<std::string>& agenda);

// What live assistance reaches outside itself, filled in by the summaries' shared view (component.h).
// The calendar's meeting happening now, as the calendar provides it to live assistance (which cannot
// reach the calendar); empty or none: none.
struct CurrentMeeting {
  std::function<std::optional<store::LinkedMeeting>()> meeting = {};
};

struct LiveServices {
  const shell::ShellRef& shell;
  // What the passes read, handed over by live assistance's component before any pass runs (run_on); null:
  // none, and no pass runs.
  base::Slot<store::StoreHandle>* store = nullptr;
  base::Slot<language_model::LanguageModelBridge>* language_model = nullptr;
  // The calendar's meeting happening now; empty or none: none.
  std::function<std::optional<store::LinkedMeeting>()> current_meeting = {};
  // The expected items of the agenda written for a meeting (by calendar key); empty or none: none.
  std::function<std::optional<std::string>(const std::optional<std::string>& calendar_key)> expected_agenda =
      {};
};

class SummaryManager {
 public:
  explicit SummaryManager(LiveServices services);
  // Stops and joins the worker.
  ~SummaryManager();
  SummaryManager(const SummaryManager&) = delete;
  SummaryManager& operator=(const SummaryManager&) = delete;

  // Hands the passes what they read, before any pass runs: the store, the model and the calendar's meeting
  // now.
  void run_on(base::Slot<store::StoreHandle>& store,
              base::Slot<language_model::LanguageModelBridge>& language_model,
              std::function<std::optional<store::LinkedMeeting>()> current_meeting);

  SummaryState snapshot() const;
  LiveAssistanceMode mode() const { return static_cast<LiveAssistanceMode>(mode_.load()); }
  // The reset: a new generation, no spans, no text, no detail, no times; mode and `running` stay.
  void restart();
  void set_detail(std::optional<std::string> text);
  void emit(const SummaryState& state);

  // The command: switches the mode (a change resets the running state) and starts a pass.
  SummaryState set_live_assistance(LiveAssistanceMode mode);
  // The pacing rule, after each event that changes the live transcript (`words`: its word count).
  void transcript_grew(std::uint64_t words);
  // A recording ended: live assistance off, the state reset and announced.
  void end_of_recording();
  // After a restart of the capture service: the model preloaded again when live assistance is on.
  void preload_after_restart();

  // Live assistance should run now: a recording is open, and the mode is summary, or agenda with expected
  // agenda items for the current meeting.
  bool live_assistance_enabled();
  // The meeting of the pass: the calendar's current one, else the one linked to the recording.
  std::optional<store::LinkedMeeting> meeting_for_recording(std::int64_t recording_id);

  // Hands one pass to the worker (none when a pass is running: it would find `running` set).
  void spawn_pass();
  // One pass over the open recording (the worker's body).
  void run_assistance_pass();
  // One pass over the given lines; none when it was stale (another pass ran, or a reset came meanwhile).
  std::optional<SummaryState> run_running_summary(const std::vector<TranscriptLine>& lines,
                                                  const language_model::ModelClient& client,
                                                  const std::optional<std::string>& agenda_key,
                                                  const summary_templates::Template& chosen);

  // Ends every model request of a pass at once; later passes are refused.
  void request_stop();
  void stop();
  // Waits until no pass is queued or running (for tests).
  bool wait_idle(std::chrono::milliseconds limit);

  // The generation passes use; tests replace it before anything starts.
  summary_final::GenerateFn generate;

 private:
  struct Running {
    std::vector<SpanRecord> spans;
    std::string text;
    summary_templates::Template chosen;
    std::optional<std::string> meeting_key;
  };
  struct Work {
    bool pending = false;
    bool busy = false;
  };
  enum class PassEnd { nothing_new, new_text, cancelled, failed };

  bool still_current(std::uint64_t generation) const;
  // The store and the model as run_on handed them; null before, or while a slot is empty.
  std::shared_ptr<store::StoreHandle> opened_store() const;
  std::shared_ptr<language_model::LanguageModelBridge> model_bridge() const;
  void worker_loop(std::stop_token stop);

  LiveServices services_;
  base::Guarded<std::optional<std::int64_t>> updated_ms_;
  base::Guarded<std::optional<std::int64_t>> last_pass_at_ms_;
  std::atomic<std::uint64_t> last_pass_words_{0};
  std::atomic<std::uint64_t> generation_{0};
  base::Guarded<Running> running_state_;
  base::Guarded<std::optional<std::string>> detail_;
  std::atomic<std::uint8_t> mode_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> rerun_requested_{false};
  std::atomic<bool> stopping_{false};
  base::Guarded<Work> work_;
  // Started with the first pass.
  base::Guarded<std::unique_ptr<base::NamedThread>> worker_;
};

}  // namespace corvalune::summary
