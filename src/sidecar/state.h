#pragma once
// The shared recording state: what the capture service last reported, the live transcript tail, the
// running audio import and the stop-reminder bookkeeping. One lock guards the record; readers work on
// snapshots, writers change the record under the lock and publish it after releasing the lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sentence.h"
#include "base/state_revision.h"
#include "model_storage/model_storage.h"
#include "sidecar/services.h"
#include "store/recording_types.h"

namespace corvalune::sidecar {

using MonotonicInstant = std::chrono::steady_clock::time_point;

enum class Phase { loading, ready, listening, error };

enum class TranscriptionPipeline { full, nemotron_light };

// The running or last audio-file import. The members after `error_sentence` never leave the application.
struct AudioImport {
  std::int64_t session_id = 0;
  std::string title;
  std::string stage;
  std::int64_t processed_ms = 0;
  std::int64_t total_ms = 0;
  std::optional<std::string> error;
  base::Sentence error_sentence = {};  // what `error` says, when it carries a reason

  std::optional<std::int64_t> phone_duration_ms;  // a phone recording's own duration
  std::optional<std::string> phone_import_id;     // the phone inbox id
  std::optional<std::string> import_digest;
  std::optional<std::string> temporary_audio_path;  // a private copy deleted when the import ends
};

// One final utterance of the live recording as the main window shows it.
struct LiveUtterance {  // a transcript row
  std::uint64_t index = 0;
  std::string id;  // stable id
  std::string source;
  std::optional<std::string> speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

using StorageFolder = model_storage::StorageFolder;

struct CaptureMetrics {
  double asr_ms = 0;
  std::uint64_t asr_budget_stops = 0;
  double final_queue_ms = 0;
  double preview_first_token_ms = 0;
  double final_throughput_xrt = 0;
  double system_backlog_ms = 0;
  double microphone_backlog_ms = 0;
  double engine_rss_mb = 0;
  double host_rss_mb = 0;
};

// The pending "Stop recording?" question.
struct RecordingStopReminder {
  std::optional<std::string> key;
  bool silence = false;  // false: the calendar meeting ended
  std::optional<std::string> meeting;
};

// One audio source's current silent stretch.
struct SilenceTracker {
  std::optional<MonotonicInstant> silent_since;
  std::optional<MonotonicInstant> last_sample;
};

// Bookkeeping of the stop reminder; the calendar reminder watcher decides when to raise one.
struct StopReminderFields {
  std::optional<RecordingStopReminder> pending;
  std::optional<std::string> dismissed_meeting;
  std::optional<MonotonicInstant> snooze_until;
  std::optional<MonotonicInstant> watcher_instant;  // owned by the reminder watcher
  SilenceTracker system;
  SilenceTracker microphone;
  std::uint64_t generation = 0;       // raised whenever the bookkeeping is reset
  std::uint64_t watcher_counter = 0;  // owned by the reminder watcher
  bool suppressed_until_sound = false;
};

// What a status line means beyond its words, for the pages and the tray to act on; most lines are only
// shown.
enum class StatusKind : unsigned char { shown, ready, downloading_speech_models, voice_annotation_ready };

// The preparation progress line, and the first line a fresh start shows (at 0%).
inline constexpr base::SentenceKey kPreparingTranscription = "Preparing transcription · {0}%";

// A status line: its words and what it means.
struct StatusLine {
  std::string text;
  StatusKind kind = StatusKind::shown;
  base::Sentence sentence = {};  // what `text` says, when it carries a number or a name
};

// The record behind the state lock. Member order is the order of the published JSON.
struct CaptureStateRecord {
  Phase phase = Phase::loading;
  std::optional<AudioImport> audio_import;
  bool audio_import_supported = true;
  bool finalizing = false;
  std::string label = "Preparing transcription · 0%";
  std::optional<double> loading_progress;
  TranscriptionPipeline transcription_pipeline = TranscriptionPipeline::nemotron_light;
  bool transcription_pipeline_auto_light = false;
  bool transcription_pipeline_switchable = false;
  std::optional<TranscriptionPipeline> transcription_pipeline_pending;
  std::string partial;
  std::map<std::string, std::string> partials;
  std::optional<std::string> partial_source;
  double level = 0;
  double system_level = 0;
  double microphone_level = 0;
  std::vector<LiveUtterance> utterances;  // the newest 200 at most
  std::uint64_t transcript_rev = 0;
  bool speakers_pending = false;
  std::map<std::string, std::string> speaker_names;
  bool microphone_capture_required = true;
  std::vector<AudioDevice> audio_devices;
  std::optional<std::string> audio_device_id;
  bool bypass_echo_cancellation = false;
  std::vector<StorageFolder> storage_folders;
  std::uint64_t listen_rejection_rev = 0;
  bool recording_failed = false;
  bool recording_saved = false;
  std::uint32_t restart_attempt = 0;
  std::uint32_t restart_max = 0;
  std::string diarization_state = "loading";
  double diarization_progress = 0;
  std::string diarization_label = "Preparing speaker analysis…";
  std::vector<std::string> speaker_profiles;
  std::string speaker_profiles_state = "loading";
  double speaker_profiles_progress = 0;
  std::string speaker_profiles_label = "Preparing voice profiles…";
  CaptureMetrics metrics;
  std::optional<std::string> error;

  // Not published.
  // `error` shows a transcript row the store refused while capture goes on; the next row it takes ends
  // it. Any other error, set with the error phase, clears this.
  bool unsaved_row_error = false;
  // What `label` and `speaker_profiles_label` mean; set with them (set_label, set_speaker_profiles_label).
  StatusKind label_kind = StatusKind::shown;
  StatusKind speaker_profiles_label_kind = StatusKind::shown;
  base::Sentence error_sentence = {};  // what `error` says, when it carries a reason
  // Rows the store refused and still holds (a full disk): the recording is not saved yet, and this says
  // why. Published as the error whenever no other error is shown, until the rows are written.
  std::optional<base::Sentence> unsaved_transcript;
  base::Sentence label_sentence = base::sentence(kPreparingTranscription, 0);
  base::Sentence speaker_profiles_label_sentence = {};
  std::uint64_t live_word_count = 0;
  StopReminderFields stop_reminder;

  void set_label(StatusLine line) {
    label = std::move(line.text);
    label_kind = line.kind;
    label_sentence = std::move(line.sentence);
  }
  void set_speaker_profiles_label(StatusLine line) {
    speaker_profiles_label = std::move(line.text);
    speaker_profiles_label_kind = line.kind;
    speaker_profiles_label_sentence = std::move(line.sentence);
  }
  // The latest partial text per source, and which one the single `partial` shows.
  void set_partial(const std::string& source, const std::string& text);
  void drop_partial(const std::string& source);
  void clear_partial();
  // The audio levels back to silence.
  void clear_levels() { level = system_level = microphone_level = 0; }
  // An audio import was started and has not failed.
  bool import_running() const { return audio_import && !audio_import->error; }
};

// The capture clock: when listening began, as (monotonic instant, the recording's elapsed ms then),
// and the recording's start instant as the capture service reported it (Unix ms).
struct CaptureClock {
  MonotonicInstant at;
  std::int64_t elapsed_ms = 0;
  std::uint64_t started_at_ms = 0;
};

// The last texts and flags applied to the tray, so a refresh touches only what changed.
struct TrayCache {
  std::string title;
  std::string show_item;
  std::string status_item;
  std::string listen_item;
  std::string quit_item;
  bool listen_checked = false;
  bool listen_enabled = false;
};

// The microphone choice that every new capture service process receives.
struct AudioDevicePreference {
  std::optional<std::string> microphone_device_id;  // none: the system default input
  bool bypass_echo_cancellation = false;
};

// Prints the poisoned text and ends the process: the recording state is only poisoned by a failure
// while it was held, and nothing can be trusted after that.
[[noreturn]] void recording_state_poisoned(const std::string& text);

// The managed recording state: three separately locked cells. The state lock is never held while the
// capture clock or tray cache lock is taken by a writer outside the dispatcher.
class CaptureState {
 public:
  CaptureState() : record_(initial(), "corvalune state poisoned") {}

  static CaptureStateRecord initial() { return CaptureStateRecord{}; }

  base::Guarded<CaptureStateRecord>& record() { return record_; }
  base::Guarded<std::optional<CaptureClock>>& capture_clock() { return capture_clock_; }
  base::Guarded<TrayCache>& tray_cache() { return tray_cache_; }
  // Held from a publication's snapshot to its emission, so that two threads publishing at once
  // deliver their snapshots in the order they took them (the newest state is always the last one
  // the window receives). Taken before the state lock.
  std::mutex& publish_order() { return publish_order_; }

  // Runs f(record) under the state lock; a poisoned lock ends the process.
  template <class F>
  auto with_record(F&& f) -> std::invoke_result_t<F&, CaptureStateRecord&> {
    auto result = record_.try_with_locked(f);
    if (!result) recording_state_poisoned(result.error().text());
    if constexpr (!std::is_void_v<std::invoke_result_t<F&, CaptureStateRecord&>>) return std::move(*result);
  }

  // A complete copy taken under the state lock; every reader works on such a copy.
  CaptureStateRecord snapshot();

  // Per-recording reset before a listen command is confirmed; the phase stays. Emits.
  void begin_recording(Services& services);
  // Restart display while the capture service is started again. Emits.
  void show_restart_status(Services& services, std::uint32_t attempt, std::uint32_t max);
  // A copy of the pending stop reminder while listening and not finalizing; none otherwise.
  std::optional<RecordingStopReminder> pending_stop_reminder();
  // Copies the saved microphone choice into the record.
  void set_audio_devices(const AudioDevicePreference& preference);
  // A confirmed speaker name on the meeting-side live rows with these stable ids; the speaker-name map
  // is cleared in every case, and the transcript revision moves only when a row changed.
  static void rename_live_speaker(CaptureStateRecord& state, const std::vector<std::string>& stable_ids,
                                  const std::string& name);

  // The published form: every member of the record but the last group, in record order.
  static nlohmann::ordered_json to_json(const CaptureStateRecord& state);
  // The record's revision (base/state_revision.h): counted as each change is published, read before the
  // snapshot a view is made of.
  base::StateRevision& revision() { return revision_; }
  // What the window is given of a snapshot taken at `revision`: the published form with "state_revision".
  static std::string view_json(const CaptureStateRecord& state, std::uint64_t revision);
  // For callers that already hold the state lock: finalizing on, the label (or "Finalizing the
  // transcript…"), no error, no partial text, levels 0. Does not emit.
  static void begin_finalizing(CaptureStateRecord& state, std::string_view label);
  // Phase ready and both speaker engines "idle" or "ready": listening may start.
  static bool is_idle_ready(const CaptureStateRecord& state);
  // Why listening cannot start yet ("Ready" when it can).
  static StatusLine preparation(const CaptureStateRecord& state);
  static std::string preparation_text(const CaptureStateRecord& state) { return preparation(state).text; }

 private:
  base::Guarded<CaptureStateRecord> record_;
  base::Guarded<std::optional<CaptureClock>> capture_clock_;
  base::Guarded<TrayCache> tray_cache_;
  std::mutex publish_order_;
  base::StateRevision revision_;
};

// Resets the stop-reminder bookkeeping before the calendar starts a recording from a meeting; the
// caller holds the state lock.
void reset_live_recording_state(StopReminderFields& fields);

// Where the running recording would be split now: its start instant plus how far the capture timeline
// has run (added with saturation), and that offset itself. "Recording is no longer listening." unless
// a recording runs and is not finishing; "The recording timeline is not available yet." before the
// capture service reported the start.
Result<store::SplitPoint> split_point(CaptureState& state);

// Publishes the current state: the stop-reminder window and the tray follow it, and the main window
// receives it as "corvalune://state".
void emit_state(Services& services, CaptureState& state);

// "Preparing transcription · {0}%" for a progress between 0 and 1, as a sentence.
base::Sentence progress_sentence(double progress);

}  // namespace corvalune::sidecar
