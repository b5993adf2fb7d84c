/*
 * Changes the shared recording record in whole transitions, such as a new recording or a service
 * restart, and turns copies of it into the JSON sent to the main window. Such a transition edits
 * the record inside with_record and, once that lock is released, calls emit_state, which raises
 * the revision, copies the record, refreshes the tray and sends the view. Functions that take a
 * CaptureStateRecord neither lock nor publish; that is left to their callers. Some fields move
 * together and must be changed together: the utterances with transcript_rev, and the per-source
 * partials with the single partial.
 */
#include "sidecar/state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_window/windows.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/state_revision.h"
#include "sidecar/services.h"
#include "sidecar/tray_status.h"

namespace corvalune::sidecar {
namespace {

using Json = nlohmann::ordered_json;

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::ready:
      return "ready";
    case Phase::listening:
      return "listening";
    case Phase::error:
      return "error";
    // Loading shares the return below the switch, which also covers a value outside the enum.
    // Without a default label the compiler can warn when an enumerator is added.
    case Phase::loading:
      break;
  }
  return "loading";
}

// Whatever is not full reads as nemotron-light, so a third pipeline would need its own case here.
std::string_view pipeline_text(TranscriptionPipeline pipeline) {
  return pipeline == TranscriptionPipeline::full ? "full" : "nemotron-light";
}

// A number as JSON; a value that is not finite has no JSON form and is sent as null.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Starts as an object so that an empty map is sent as {} and not as null.
Json text_map(const std::map<std::string, std::string>& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// Without an import the whole member is null. With one, the else branch below writes a null error,
// so that key is there whether or not the import failed.
Json audio_import_json(const std::optional<AudioImport>& import) {
  if (!import) return nullptr;
  Json object;
  object["session_id"] = import->session_id;
  object["title"] = import->title;
  object["stage"] = import->stage;
  object["processed_ms"] = import->processed_ms;
  object["total_ms"] = import->total_ms;
  if (import->error)
    base::put_text(object, "error", *import->error, import->error_sentence);
  else
    object["error"] = nullptr;
  return object;
}

Json utterance_json(const LiveUtterance& row) {
  Json object;
  object["index"] = row.index;
  object["id"] = row.id;
  object["source"] = row.source;
  object["speaker"] = base::json::text_or_null<Json>(row.speaker);
  object["text"] = row.text;
  object["start_ms"] = row.start_ms;
  object["end_ms"] = row.end_ms;
  return object;
}

Json metrics_json(const CaptureMetrics& metrics) {
  Json object;
  object["asr_ms"] = finite_or_null(metrics.asr_ms);
  object["asr_budget_stops"] = metrics.asr_budget_stops;
  object["final_queue_ms"] = finite_or_null(metrics.final_queue_ms);
  object["preview_first_token_ms"] = finite_or_null(metrics.preview_first_token_ms);
  object["final_throughput_xrt"] = finite_or_null(metrics.final_throughput_xrt);
  object["system_backlog_ms"] = finite_or_null(metrics.system_backlog_ms);
  object["microphone_backlog_ms"] = finite_or_null(metrics.microphone_backlog_ms);
  object["engine_rss_mb"] = finite_or_null(metrics.engine_rss_mb);
  object["host_rss_mb"] = finite_or_null(metrics.host_rss_mb);
  return object;
}

// The code of a status line the pages act on (null for any other line): the service's download line
// that carries no figure of its own, and the voice annotation's ready line that needs no status shown.
Json label_code(StatusKind kind) {
  switch (kind) {
    case StatusKind::downloading_speech_models:
      return "downloading_speech_models";
    case StatusKind::voice_annotation_ready:
      return "voice_annotation_ready";
    case StatusKind::shown:
    case StatusKind::ready:
      break;
  }
  return nullptr;
}

// Serves the diarization state and the voice profile state alike; any other word, such as
// "loading", counts as not ready.
bool engine_ready(const std::string& state) {
  return state == "idle" || state == "ready";
}

}  // namespace

// The text is written first because abort does not return and runs no destructors.
void recording_state_poisoned(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// partials holds one text per source, while partial and partial_source mirror the source set last.
// With "a" from system and then "b" from microphone, partial is "b"; an empty text from microphone
// then brings "a" back through drop_partial.
void CaptureStateRecord::set_partial(const std::string& source, const std::string& text) {
  if (text.empty()) {
    drop_partial(source);
    return;
  }
  partials[source] = text;
  partial_source = source;
  partial = text;
}

void CaptureStateRecord::drop_partial(const std::string& source) {
  partials.erase(source);
  // When the single partial shows the other source, or none, removing this one leaves it as it is.
  if (partial_source != source) return;
  // The single partial falls back to the other source's text when it still has one.
  const std::string other = source == "system" ? "microphone" : "system";
  if (auto found = partials.find(other); found != partials.end()) {
    partial = found->second;
    partial_source = other;
  } else {
    partial.clear();
    partial_source.reset();
  }
}

void CaptureStateRecord::clear_partial() {
  partial.clear();
  partials.clear();
  partial_source.reset();
}

// The revision is not part of the record, so the caller has to supply one that fits the copy it
// passes; emit_state reads it just before taking its snapshot.
std::string CaptureState::view_json(const CaptureStateRecord& state, std::uint64_t revision) {
  nlohmann::ordered_json view = to_json(state);
  view[base::kStateRevisionMember] = revision;
  return base::json::to_compact_string(view);
}

// The copy is made under the lock and can be read without it, but the live record may have moved
// on by the time a decision is based on it.
CaptureStateRecord CaptureState::snapshot() {
  return with_record([](CaptureStateRecord& state) { return state; });
}

// Clears what belonged to the previous recording. Phase, label and error are not touched here.
void CaptureState::begin_recording(Services& services) {
  with_record([](CaptureStateRecord& state) {
    StopReminderFields& reminder = state.stop_reminder;
    // The counter is raised and not reset, so a value read during the previous recording no longer
    // equals the current one.
    ++reminder.generation;
    reminder.pending.reset();
    reminder.dismissed_meeting.reset();
    reminder.snooze_until.reset();
    reminder.watcher_instant.reset();
    // Both tracks are cleared whole, silent stretches included, whereas reset_live_recording_state
    // drops only their last samples.
    reminder.system = {};
    reminder.microphone = {};
    reminder.suppressed_until_sound = false;
    state.finalizing = false;
    state.recording_saved = false;
    state.utterances.clear();
    // Raised even if the list was already empty, so a reader that compares revisions need not
    // compare rows to notice the new transcript.
    ++state.transcript_rev;
    state.speaker_names.clear();
    state.clear_partial();
    state.clear_levels();
    state.metrics.system_backlog_ms = 0;
    state.metrics.microphone_backlog_ms = 0;
  });
  // emit_state locks the record again for its snapshot; called inside the lambda, it would ask for
  // a lock this thread already holds.
  emit_state(services, *this);
}

// Puts what the stopped process had reported back to loading. The utterances and transcript_rev
// are kept, so the rows already shown survive the restart. Attempt 1 of 3 reads "restarting
// (1/3)…".
void CaptureState::show_restart_status(Services& services, std::uint32_t attempt, std::uint32_t max) {
  with_record([&](CaptureStateRecord& state) {
    state.phase = Phase::loading;
    state.finalizing = false;
    state.error.reset();
    state.recording_failed = false;
    state.loading_progress.reset();
    state.clear_partial();
    state.speaker_names.clear();
    state.clear_levels();
    state.metrics.system_backlog_ms = 0;
    state.metrics.microphone_backlog_ms = 0;
    state.restart_attempt = attempt;
    state.restart_max = max;
    state.diarization_state = "loading";
    state.diarization_progress = 0;
    state.diarization_label = "Preparing speaker analysis…";
    state.speaker_profiles_state = "loading";
    state.speaker_profiles_progress = 0;
    state.set_speaker_profiles_label({"Preparing voice profiles…"});
    base::Sentence said = base::sentence("Capture service stopped — restarting ({0}/{1})…", attempt, max);
    // A braced list is evaluated from left to right, so text() is read before the sentence is
    // moved from.
    state.set_label({said.text(), StatusKind::shown, std::move(said)});
  });
  emit_state(services, *this);
}

std::optional<RecordingStopReminder> CaptureState::pending_stop_reminder() {
  return with_record([](CaptureStateRecord& state) -> std::optional<RecordingStopReminder> {
    // A stored reminder is hidden here, not erased, once the recording is finalizing or no longer
    // listening.
    if (state.phase != Phase::listening || state.finalizing) return std::nullopt;
    return state.stop_reminder.pending;
  });
}

// Does not publish; the choice reaches the page with the next emit_state. Start-up calls it before
// the service is launched.
void CaptureState::set_audio_devices(const AudioDevicePreference& preference) {
  with_record([&](CaptureStateRecord& state) {
    state.audio_device_id = preference.microphone_device_id;
    state.bypass_echo_cancellation = preference.bypass_echo_cancellation;
  });
}

void CaptureState::rename_live_speaker(CaptureStateRecord& state,
                                         const std::vector<std::string>& stable_ids,
                                         const std::string& name) {
  // A set, because every row is looked up in it; duplicate ids fold into one.
  const std::set<std::string> ids(stable_ids.begin(), stable_ids.end());
  bool changed = false;
  for (auto& row : state.utterances) {
    if (row.source != "system" || !ids.contains(row.id)) continue;
    // A row that already has the name is no change, so repeating a rename leaves transcript_rev
    // alone. speaker_names is cleared either way.
    if (row.speaker != name) {
      row.speaker = name;
      changed = true;
    }
  }
  state.speaker_names.clear();
  if (changed) ++state.transcript_rev;
}

// Reads the record without locking, so pass a snapshot or call it under the state lock. Absent
// optional values are written as null rather than left out, and ordered_json keeps the keys in the
// order they are written here.
nlohmann::ordered_json CaptureState::to_json(const CaptureStateRecord& state) {
  Json out;
  out["phase"] = phase_text(state.phase);
  out["audio_import"] = audio_import_json(state.audio_import);
  out["audio_import_supported"] = state.audio_import_supported;
  out["finalizing"] = state.finalizing;
  base::put_text(out, "label", state.label, state.label_sentence);
  out["label_code"] = label_code(state.label_kind);
  out["loading_progress"] = state.loading_progress ? finite_or_null(*state.loading_progress) : Json(nullptr);
  out["transcription_pipeline"] = pipeline_text(state.transcription_pipeline);
  out["transcription_pipeline_auto_light"] = state.transcription_pipeline_auto_light;
  out["transcription_pipeline_switchable"] = state.transcription_pipeline_switchable;
  out["transcription_pipeline_pending"] = state.transcription_pipeline_pending
                                              ? Json(pipeline_text(*state.transcription_pipeline_pending))
                                              : Json(nullptr);
  out["partial"] = state.partial;
  out["partials"] = text_map(state.partials);
  out["partial_source"] = base::json::text_or_null<Json>(state.partial_source);
  out["level"] = finite_or_null(state.level);
  out["system_level"] = finite_or_null(state.system_level);
  out["microphone_level"] = finite_or_null(state.microphone_level);
  Json utterances = Json::array();
  for (const auto& row : state.utterances) utterances.push_back(utterance_json(row));
  out["utterances"] = std::move(utterances);
  out["transcript_rev"] = state.transcript_rev;
  out["speakers_pending"] = state.speakers_pending;
  out["speaker_names"] = text_map(state.speaker_names);
  out["microphone_capture_required"] = state.microphone_capture_required;
  Json devices = Json::array();
  for (const auto& device : state.audio_devices) {
    Json object;
    object["id"] = device.id;
    object["name"] = device.name;
    object["is_default"] = device.is_default;
    devices.push_back(std::move(object));
  }
  out["audio_devices"] = std::move(devices);
  out["audio_device_id"] = base::json::text_or_null<Json>(state.audio_device_id);
  out["bypass_echo_cancellation"] = state.bypass_echo_cancellation;
  Json folders = Json::array();
  for (const auto& folder : state.storage_folders) {
    Json object;
    object["kind"] = folder.kind;
    object["path"] = folder.path;
    folders.push_back(std::move(object));
  }
  out["storage_folders"] = std::move(folders);
  out["listen_rejection_rev"] = state.listen_rejection_rev;
  out["recording_failed"] = state.recording_failed;
  out["recording_saved"] = state.recording_saved;
  out["restart_attempt"] = state.restart_attempt;
  out["restart_max"] = state.restart_max;
  out["diarization_state"] = state.diarization_state;
  out["diarization_progress"] = finite_or_null(state.diarization_progress);
  out["diarization_label"] = state.diarization_label;
  out["speaker_profiles"] = state.speaker_profiles;
  out["speaker_profiles_state"] = state.speaker_profiles_state;
  out["speaker_profiles_progress"] = finite_or_null(state.speaker_profiles_progress);
  base::put_text(out, "speaker_profiles_label", state.speaker_profiles_label,
                 state.speaker_profiles_label_sentence);
  out["speaker_profiles_label_code"] = label_code(state.speaker_profiles_label_kind);
  out["metrics"] = metrics_json(state.metrics);
  // The record's own error comes first. An unsaved transcript sits in a separate field, so it
  // shows only while there is no other error and reappears once that error is cleared.
  if (state.error)
    base::put_text(out, "error", *state.error, state.error_sentence);
  else if (state.unsaved_transcript)
    base::put_text(out, "error", state.unsaved_transcript->text(), *state.unsaved_transcript);
  else
    out["error"] = nullptr;
  return out;
}

// Leaves the phase as it is, so a record can be listening and finalizing at once; that is why
// split_point, pending_stop_reminder and emit_state test both.
void CaptureState::begin_finalizing(CaptureStateRecord& state, std::string_view label) {
  state.finalizing = true;
  state.error.reset();
  state.set_label({label.empty() ? std::string("Finalizing the transcript…") : std::string(label)});
  state.clear_partial();
  state.clear_levels();
}

// All three parts must be ready: a ready phase with diarization still "loading" gives false.
bool CaptureState::is_idle_ready(const CaptureStateRecord& state) {
  return state.phase == Phase::ready && engine_ready(state.diarization_state) &&
         engine_ready(state.speaker_profiles_state);
}

base::Sentence progress_sentence(double progress) {
  // Halves round away from zero; the percentage is held within 0..255 (NaN counts as 0).
  const double percent = std::round(progress * 100.0);
  // The clamp precedes the cast because converting a double outside the range of int is undefined,
  // and NaN is tested first because clamping does not remove it. A progress of 0.125 gives 13, 1.5
  // gives 150 and 3.0 is held at 255.
  const int n = std::isnan(percent) ? 0 : static_cast<int>(std::clamp(percent, 0.0, 255.0));
  return base::sentence(kPreparingTranscription, n);
}

namespace {
StatusLine progress_line(double progress) {
  base::Sentence said = progress_sentence(progress);
  return {said.text(), StatusKind::shown, std::move(said)};
}
}  // namespace

// Picks one line in a fixed order: overall loading, then diarization, then voice profiles. With
// both engines loading, diarization's percentage is shown; once it is ready and profiles stand at
// 0.4, the line says 40. A state that is neither ready nor loading shows its own label.
StatusLine CaptureState::preparation(const CaptureStateRecord& state) {
  if (state.phase == Phase::loading) return {state.label, state.label_kind, state.label_sentence};
  if (engine_ready(state.diarization_state)) {
    if (engine_ready(state.speaker_profiles_state)) return {"Ready", StatusKind::ready};
    if (state.speaker_profiles_state == "loading") return progress_line(state.speaker_profiles_progress);
    return {state.speaker_profiles_label, state.speaker_profiles_label_kind};
  }
  if (state.diarization_state == "loading") return progress_line(state.diarization_progress);
  return {state.diarization_label};
}

// Takes the fields alone and does not lock, so the caller must hold the state lock when they
// belong to the live record.
void reset_live_recording_state(StopReminderFields& fields) {
  ++fields.generation;
  fields.pending.reset();
  fields.dismissed_meeting.reset();
  fields.snooze_until.reset();
  fields.watcher_instant.reset();
  // The silent stretches stay; without a last sample the next silent one starts a new stretch.
  fields.system.last_sample.reset();
  fields.microphone.last_sample.reset();
  fields.suppressed_until_sound = false;
}

namespace {

// Signed overflow is undefined in C++, hence the builtin. A sum overflows only when both operands
// have the same sign, so the sign of b tells the direction: the maximum plus 1 stays the maximum,
// the minimum plus -1 the minimum.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace

// Places the present moment on the recording's timeline by adding the time since the last clock
// report to the elapsed time it gave. With a start of 1000000, 5000 ms elapsed and a report 300 ms
// old, the offset is 5300 and the absolute time 1005300.
Result<store::SplitPoint> split_point(CaptureState& state) {
  // The capture clock is taken under the state lock, as the event dispatch takes it.
  return state.with_record([&](CaptureStateRecord& record) -> Result<store::SplitPoint> {
    if (record.phase != Phase::listening || record.finalizing)
      return fail(uncoded, "Recording is no longer listening.");
    // The clock's lock is nested inside the state lock and held only for the copy. Code that needs
    // both must keep this order, or two threads can block each other.
    auto clock = state.capture_clock().with_locked([](std::optional<CaptureClock>& held) { return held; });
    if (!clock) return fail(uncoded, "The recording timeline is not available yet.");
    const CaptureClock& at = *clock;
    // A monotonic clock does not follow changes to the system time, which would otherwise shift
    // the offset.
    const auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().monotonic_now() - at.at);
    // A negative difference counts as 0, so the offset never falls below the reported elapsed_ms.
    const std::int64_t offset = add_saturating(at.elapsed_ms, std::max<std::int64_t>(0, ran.count()));
    // The start is unsigned; above the signed maximum the cast would turn it negative, so it is
    // held at that maximum.
    const std::int64_t started =
        at.started_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(at.started_at_ms);
    return store::SplitPoint{add_saturating(started, offset), offset};
  });
}

void emit_state(Services& services, CaptureState& state) {
  // Held until the event is sent, so that views leave in the order of their revisions; otherwise a
  // thread with an older copy could send it after a newer one.
  std::lock_guard order(state.publish_order());
  state.revision().changed();
  // Read before the record is copied, so the copy is at least as new as its number. The other way
  // round, a change in between could be numbered without being in the JSON.
  const std::uint64_t revision = state.revision().current();
  const CaptureStateRecord snapshot = state.snapshot();
  // The same conditions under which pending_stop_reminder answers none, so the reminder is updated
  // as soon as a publication finds the recording over or finalizing.
  if (snapshot.phase != Phase::listening || snapshot.finalizing) update_recording_stop_reminder(services);
  refresh_tray_status(state.tray_cache(), services, snapshot);
  // Without a shell there is no window to send to; the revision has been raised and the tray
  // refreshed by then.
  if (!services.shell.has()) return;
  base::ignore_failure(
      app_window::emit_to_main_window(services.windows, "corvalune://state", CaptureState::view_json(snapshot, revision)),
      "a page that is gone misses the event");
}

}  // namespace corvalune::sidecar
