// The event dispatch: one event at a time, on the output reader thread, so events are applied strictly
// in arrival order. The state lock is held while the event changes the record and released before the
// common end, which stores, notifies other subsystems and publishes.

#include "sidecar/dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "sidecar/listening.h"
#include "sidecar/live_metrics.h"
#include "sidecar/state.h"
#include "sidecar/stop_reminder.h"
#include "sidecar/telemetry_hooks.h"

namespace corvalune::sidecar {

using base::json::number_member;
using base::json::signed_member;
using base::json::unsigned_member;
namespace {

using base::json::text_member;

// The capture service's status lines that mean more than their words: it sends no code of its own, so
// its known lines are read into their kind here, where its words come in.
constexpr std::pair<std::string_view, StatusKind> kServiceStatusKinds[] = {
    {"Ready", StatusKind::ready},
    {"Downloading speech models…", StatusKind::downloading_speech_models},
    {"Voice annotation ready", StatusKind::voice_annotation_ready},
};

// The match is exact, ellipsis character included: "Ready" gets its kind, while "ready" or
// "Ready." is kept as plain words without one of the listed kinds.
StatusLine service_line(const std::string& text) {
  for (const auto& [words, kind] : kServiceStatusKinds) {
    if (text == words) return {text, kind};
  }
  return {text};
}

// A line the service sent with its sentence: kept only when the sentence says what the line says.
StatusLine service_line(const std::string& text, const base::Sentence& said) {
  StatusLine line = service_line(text);
  // A sentence that has no values or reads differently from the line is dropped alone; the words
  // and their kind stay.
  if (said.has_values() && said.text() == text) line.sentence = said;
  return line;
}

// Kinds of storage folder the service may report, and how many are kept.
constexpr std::array<std::string_view, 5> kStorageKinds = {"models", "gpu-runtime", "language-model",
                                                           "speaker-separation", "final-transcription"};
// Counts accepted folders, not listed entries: an entry apply_storage rejects uses up no place.
constexpr std::size_t kMaxStorageFolders = 8;
// The diagnostic counted for a service error, by whether the engine was ready before it.
constexpr int kErrorWhileReadyDiagnostic = 4;
constexpr int kErrorWhilePreparingDiagnostic = 0;

double clamp_unit(double value) {
  return std::clamp(value, 0.0, 1.0);
}

// The clock has a lock of its own. Within this file it is taken while dispatch_event holds the
// record lock, so code that holds the clock must not wait for the record, or the two could
// deadlock.
void clear_capture_clock(CaptureState& handle) {
  handle.capture_clock().with_locked([](std::optional<CaptureClock>& clock) { clock.reset(); });
}

// How far into the recording "now" is, from the service's start time; never negative.
std::int64_t elapsed_since(std::uint64_t started_at_ms) {
  const std::int64_t now = base::clock().unix_millis();
  // Both tests come before the signed subtraction: a start below a positive now fits the signed
  // type, so the cast cannot wrap. With now at 10000, a start of 7500 gives 2500 and a start of
  // 12000 gives 0.
  if (now <= 0 || started_at_ms >= static_cast<std::uint64_t>(now)) return 0;
  return now - static_cast<std::int64_t>(started_at_ms);
}

// Works in a fixed order: the phase first, then the error and progress that depend on it, then the
// label, and last the clean-up for phases other than listening. A state name other than the three
// known ones leaves the phase alone but still runs all the later steps.
void apply_state(CaptureState& handle, CaptureStateRecord& s, const nlohmann::json& event,
                 const EventFields& fields, Phase before) {
  const auto reported = text_member(event, "state");
  if (reported == "ready") {
    s.phase = Phase::ready;
    clear_capture_clock(handle);
    s.finalizing = false;
  } else if (reported == "listening") {
    s.phase = Phase::listening;
    // The clock ties a monotonic instant to how far the recording had got at that instant. A
    // repeated listening report without a start time keeps the clock already held; when the
    // recording is only now starting, the clock is cleared, so that one left from an earlier
    // recording cannot be used.
    if (fields.recording_started_at_ms) {
      const CaptureClock clock{base::clock().monotonic_now(), elapsed_since(*fields.recording_started_at_ms),
                               *fields.recording_started_at_ms};
      handle.capture_clock().with_locked([&](std::optional<CaptureClock>& held) { held = clock; });
    } else if (before != Phase::listening) {
      clear_capture_clock(handle);
    }
    s.finalizing = false;
  } else if (reported == "loading") {
    // A running recording never goes back to preparing.
    if (before == Phase::listening) {
      fmt::print(stderr, "[corvalune] ignored forbidden loading state from a listening sidecar\n");
      // Leaves before the shared steps below, so the event's text and progress are dropped too and
      // the listening label, levels and clock stay as they were.
      return;
    }
    s.phase = Phase::loading;
    clear_capture_clock(handle);
    s.finalizing = false;
  }

  s.restart_attempt = 0;
  s.restart_max = 0;
  // The phase can be error here only if it was so before and the event named no known state. The
  // error text is then kept and only the progress goes; in every other phase the earlier error is
  // over.
  if (s.phase == Phase::error) {
    s.loading_progress.reset();
  } else {
    s.error.reset();
    s.recording_failed = false;
    const auto progress = number_member(event, "progress");
    // Progress counts only while loading. A value that is not finite is treated as absent, since
    // clamping would turn infinity into a full bar of 1.
    if (s.phase == Phase::loading && progress && std::isfinite(*progress)) {
      s.loading_progress = clamp_unit(*progress);
    } else {
      s.loading_progress.reset();
    }
  }
  // The service's own words win over the default for the phase. In the error phase without words
  // no branch applies, and the label stays as it is.
  if (!fields.text.empty()) {
    s.set_label(service_line(fields.text, fields.text_sentence));
  } else if (s.phase == Phase::listening) {
    s.set_label({"Listening"});
  } else if (s.phase == Phase::ready) {
    s.set_label({"Ready", StatusKind::ready});
  } else if (s.phase == Phase::loading) {
    s.set_label({"Preparing transcription…"});
  }
  // Levels and backlogs describe a running capture. The backlogs have to be zeroed here because
  // apply_metrics keeps the last value of any member an event leaves out.
  if (s.phase != Phase::listening) {
    s.clear_partial();
    s.clear_levels();
    s.metrics.system_backlog_ms = 0;
    s.metrics.microphone_backlog_ms = 0;
    // For the ready phase this has the last word, over the service's text as well as the default
    // set above.
    if (s.phase == Phase::ready) s.set_label(CaptureState::preparation(s));
  }
}

void apply_level(CaptureStateRecord& s, const nlohmann::json& event, const EventFields& fields,
                 Phase before) {
  const auto value = number_member(event, "value");
  if (before == Phase::listening && !s.finalizing) {
    // A missing value is passed on as NaN, so the silence tracking can tell it from a measured 0,
    // while the meter below shows 0 for both. Levels that arrive outside a recording or during
    // finalizing are not tracked.
    stop_reminder::track_silence(s.stop_reminder, fields.source,
                                 value.value_or(std::numeric_limits<double>::quiet_NaN()),
                                 base::clock().monotonic_now());
  }
  (fields.source == "microphone" ? s.microphone_level : s.system_level) = value.value_or(0);
  // The louder source gives the overall level: system 0.2 and microphone 0.6 give 0.6. The other
  // source's last level still counts, as an event updates only one of them.
  s.level = std::max(s.system_level, s.microphone_level);
}

void apply_error(CaptureStateRecord& s, const EventFields& fields, bool was_ready, EventOutcome& outcome) {
  // A rejected language model command is no failure of the capture: it is only logged, and phase,
  // error and diagnostic stay untouched.
  if (fields.text.starts_with("llm_")) {
    fmt::print(stderr, "[corvalune] language model command rejected: {}\n", fields.text);
    return;
  }
  s.finalizing = false;
  s.transcription_pipeline_pending.reset();
  s.phase = Phase::error;
  // Marks the error as the service's own. With the flag left set, the next row the store accepts
  // could clear this text as if it had been about an unsaved row.
  s.unsaved_row_error = false;
  s.error = fields.text.empty() ? std::string("The capture service reported an unknown error.") : fields.text;
  // Built from the text actually shown, so when the fallback wording is used, a sentence that says
  // something else is not attached to it.
  s.error_sentence = service_line(*s.error, fields.text_sentence).sentence;
  s.clear_partial();
  s.clear_levels();
  // Uses the readiness noted before the event, because the phase is already error at this point.
  outcome.diagnostic_kind = was_ready ? kErrorWhileReadyDiagnostic : kErrorWhilePreparingDiagnostic;
}

// Each event replaces the whole list, so one without a `folders` array empties it.
void apply_storage(CaptureStateRecord& s, const nlohmann::json& event) {
  std::vector<StorageFolder> folders;
  const nlohmann::json* listed = base::json::find_member(event, "folders");
  if (listed && listed->is_array()) {
    for (const auto& entry : *listed) {
      if (folders.size() == kMaxStorageFolders) break;
      const auto kind = text_member(entry, "kind");
      const auto path = text_member(entry, "path");
      if (!kind || std::ranges::find(kStorageKinds, *kind) == kStorageKinds.end()) continue;
      if (!path || !path->starts_with('/')) continue;
      // The first entry for a path wins, even if a later one names another kind: "models" and then
      // "gpu-runtime", both at "/a", leave only "models".
      if (std::ranges::any_of(folders, [&](const StorageFolder& taken) { return taken.path == *path; }))
        continue;
      folders.push_back({*kind, *path});
    }
  }
  s.storage_folders = std::move(folders);
}

// Merges instead of replacing: a member that is missing or of the wrong type keeps its last value,
// so the service may send any subset.
void apply_metrics(CaptureStateRecord& s, const nlohmann::json& event, const EventFields& fields) {
  CaptureMetrics& m = s.metrics;
  if (auto value = number_member(event, "asr_ms")) m.asr_ms = *value;
  if (auto value = number_member(event, "final_queue_ms")) m.final_queue_ms = *value;
  if (auto value = number_member(event, "preview_first_token_ms")) m.preview_first_token_ms = *value;
  if (auto value = number_member(event, "final_throughput_xrt")) m.final_throughput_xrt = *value;
  if (auto value = unsigned_member(event, "asr_budget_stops")) m.asr_budget_stops = *value;
  if (auto value = number_member(event, "audio_backlog_ms")) {
    (fields.source == "microphone" ? m.microphone_backlog_ms : m.system_backlog_ms) = *value;
  }
  if (auto value = number_member(event, "rss_mb")) m.engine_rss_mb = *value;
  // Not part of the event: the figure is read anew on every metrics event, whatever members it
  // carries.
  m.host_rss_mb = live_metrics::host_rss_mb();
}

void apply_pipeline(CaptureStateRecord& s, const nlohmann::json& event) {
  // Any name other than "nemotron-light" counts as the full pipeline. Without a name, the pipeline
  // known so far stays.
  if (const auto active = text_member(event, "active")) {
    if (*active == "nemotron-light") {
      s.transcription_pipeline = TranscriptionPipeline::nemotron_light;
    } else {
      s.transcription_pipeline = TranscriptionPipeline::full;
      // The full pipeline is never marked as picked automatically; the check at the end of this
      // function keeps an `auto_light` report from setting it again.
      s.transcription_pipeline_auto_light = false;
    }
  }
  // Every pipeline event settles a pending switch, even one that does not say which pipeline is
  // active.
  s.transcription_pipeline_pending.reset();
  // Whether both pipelines can run, and whether the light one was picked automatically, are the service's
  // own report; without it the machine counts as able to run only the one it runs.
  const nlohmann::json* switchable = base::json::find_member(event, "switchable");
  s.transcription_pipeline_switchable = switchable && switchable->is_boolean() && switchable->get<bool>();
  const nlohmann::json* auto_light = base::json::find_member(event, "auto_light");
  if (auto_light && auto_light->is_boolean() &&
      s.transcription_pipeline == TranscriptionPipeline::nemotron_light)
    s.transcription_pipeline_auto_light = auto_light->get<bool>();
}

// An engine's status label when the service sent none.
std::string engine_label(const std::string& state, std::string_view ready, std::string_view loading,
                         std::string_view enrolling, std::string_view unavailable) {
  if (state == "ready") return std::string(ready);
  if (state == "loading") return std::string(loading);
  // An empty `enrolling` text means that the engine has no such stage, and the state then falls
  // through to the unavailable text, as any unknown state does.
  if (!enrolling.empty() && state == "enrolling") return std::string(enrolling);
  return std::string(unavailable);
}

void apply_diarization(CaptureStateRecord& s, const nlohmann::json& event, const EventFields& fields) {
  // A missing state reads as "unavailable" and missing progress as 0, so nothing from the previous
  // event survives.
  s.diarization_state = text_member(event, "state").value_or("unavailable");
  s.diarization_progress = clamp_unit(number_member(event, "progress").value_or(0));
  s.diarization_label = !fields.text.empty()
                            ? fields.text
                            : engine_label(s.diarization_state, "Speaker labels ready",
                                           "Preparing speaker analysis…", "", "Speaker labels unavailable");
  // Worked out again only in the ready phase; a listening, loading or error label is not
  // overwritten by an engine's progress.
  if (s.phase == Phase::ready) s.set_label(CaptureState::preparation(s));
}

void apply_speaker_profiles(CaptureStateRecord& s, const nlohmann::json& event, const EventFields& fields) {
  s.speaker_profiles_state = text_member(event, "state").value_or("unavailable");
  s.speaker_profiles_progress = clamp_unit(number_member(event, "progress").value_or(0));
  if (!fields.text.empty()) {
    s.set_speaker_profiles_label(service_line(fields.text, fields.text_sentence));
  } else if (s.speaker_profiles_state == "ready") {
    s.set_speaker_profiles_label({"Voice annotation ready", StatusKind::voice_annotation_ready});
  } else {
    // The ready text is passed empty because the branch above has already dealt with that state.
    s.set_speaker_profiles_label({engine_label(s.speaker_profiles_state, "", "Preparing voice profiles…",
                                               "Speak naturally for 8 seconds…", "Voice annotation unavailable")});
  }
  std::vector<std::string> profiles;
  if (const nlohmann::json* listed = base::json::find_member(event, "profiles");
      listed && listed->is_array()) {
    for (const auto& name : *listed) {
      if (name.is_string()) profiles.push_back(name.get<std::string>());
    }
  }
  // The list is replaced as a whole: names that are not strings are skipped, and an event without
  // a `profiles` array leaves no profiles.
  s.speaker_profiles = std::move(profiles);
  if (s.phase == Phase::ready) s.set_label(CaptureState::preparation(s));
}

void apply_audio_devices(CaptureStateRecord& s, const nlohmann::json& event) {
  std::vector<AudioDevice> devices;
  if (const nlohmann::json* listed = base::json::find_member(event, "devices");
      listed && listed->is_array()) {
    for (const auto& entry : *listed) {
      const auto id = text_member(entry, "id");
      const auto name = text_member(entry, "name");
      // A device needs both an id and a name to be listed; a missing or non-boolean `is_default`
      // only means that it is not the default.
      if (!id || !name) continue;
      const nlohmann::json* is_default = base::json::find_member(entry, "is_default");
      devices.push_back({*id, *name, is_default && is_default->is_boolean() && is_default->get<bool>()});
    }
  }
  s.audio_devices = std::move(devices);
  // Presence matters here: without `device_id` the current choice stays, while a member that is
  // present but not a string clears it.
  if (const nlohmann::json* device = base::json::find_member(event, "device_id")) {
    if (device->is_string()) {
      s.audio_device_id = device->get<std::string>();
    } else {
      s.audio_device_id.reset();
    }
  }
  if (const nlohmann::json* bypass = base::json::find_member(event, "bypass_echo_cancellation");
      bypass && bypass->is_boolean()) {
    s.bypass_echo_cancellation = bypass->get<bool>();
  }
}

// Puts the state back to ready, as no recording began, and passes the refusal on through
// `outcome`, so observers are told after the lock is released.
void apply_listen_rejected(CaptureStateRecord& s, const EventFields& fields, EventOutcome& outcome) {
  // The service's refusal carries words only; its kind is what the state showed in the way as it came.
  const StartRefusal kind = start_refusal_kind(s);
  s.phase = Phase::ready;
  s.finalizing = false;
  s.error.reset();
  s.set_label(fields.text.empty() ? StatusLine{"Listening could not start."}
                                  : service_line(fields.text, fields.text_sentence));
  // Lets two refusals in a row be told apart even when their words are the same.
  ++s.listen_rejection_rev;
  s.clear_partial();
  s.clear_levels();
  // Built after the label is set, so the refusal carries the same words the state shows.
  outcome.rejection = StartRefusalError(kind, s.label);
}

// Applies the event by name; a name that matches nothing changes nothing.
void apply_event(CaptureState& handle, Services& services, CaptureStateRecord& s,
                 const nlohmann::json& event, const EventFields& fields, Phase before, bool was_ready,
                 EventOutcome& outcome) {
  // Runs under the record lock. Work that must wait for its release, such as storing and
  // notifying, is left in `outcome` for finish_event.
  const std::string& name = fields.name;
  if (name == "state") {
    apply_state(handle, s, event, fields, before);
  } else if (name == "level") {
    apply_level(s, event, fields, before);
  } else if (name == "error") {
    apply_error(s, fields, was_ready, outcome);
  } else if (name == "notice") {
    s.set_label(service_line(fields.text, fields.text_sentence));
  } else if (name == "partial") {
    s.set_partial(fields.source, fields.text);
  } else if (name == "storage") {
    apply_storage(s, event);
  } else if (name == "metrics") {
    apply_metrics(s, event, fields);
  } else if (name == "pipeline") {
    apply_pipeline(s, event);
  } else if (name == "diarization") {
    apply_diarization(s, event, fields);
  } else if (name == "speaker_profiles") {
    apply_speaker_profiles(s, event, fields);
  } else if (name == "audio_devices") {
    apply_audio_devices(s, event);
  } else if (name == "listen_rejected") {
    apply_listen_rejected(s, fields, outcome);
  } else if (name == "stop_progress") {
    CaptureState::begin_finalizing(s, fields.text);
  } else if (name == "utterance") {
    apply_utterance_event(services, s, fields, event, outcome);
  } else if (name == "transcript") {
    apply_transcript_event(services, s, fields, event, outcome);
  } else if (name == "import_progress" || name == "import_transcript" || name == "import_done" ||
             name == "import_failed") {
    apply_import_event(s, fields, event, outcome);
  }
}

// Whether a recording started or stopped with this event, and what the common end needs besides.
void set_transition(const CaptureStateRecord& s, Phase before, bool was_ready, EventOutcome& outcome) {
  // Compares the phase before and after the event, so only a change counts: a repeated listening
  // report neither starts nor stops a recording. Going from listening to ready is a normal stop,
  // and from listening to error an abnormal one.
  const bool listening = s.phase == Phase::listening;
  if (before == Phase::listening) {
    outcome.started_listening = false;
    outcome.stop_outcome = listening                 ? StopOutcome::none
                           : s.phase == Phase::ready ? StopOutcome::normal
                                                     : StopOutcome::abnormal;
    outcome.recording_finished = !listening;
  } else {
    outcome.started_listening = listening;
    outcome.stop_outcome = StopOutcome::none;
    outcome.recording_finished = false;
  }
  // True only for the event that brings readiness, not for later ones that find the service still
  // ready.
  outcome.newly_ready = !was_ready && CaptureState::is_idle_ready(s);
  outcome.pipeline_full = s.transcription_pipeline == TranscriptionPipeline::full;
}

}  // namespace

// Letter case is kept, and other code compares with "microphone" exactly: " microphone " becomes
// "microphone", but "Microphone" would be counted as the system source.
std::string normalize_source(const std::optional<std::string_view>& source) {
  if (!source) return "system";
  const std::string_view trimmed = base::trim(*source);
  if (trimmed.empty()) return "system";
  return std::string(trimmed);
}

EventFields read_event_fields(const nlohmann::json& event) {
  EventFields fields;
  fields.name = text_member(event, "event").value_or("");
  fields.text = text_member(event, "text").value_or("");
  // For a JSON value that is not an object, find returns end(), so an array or a bare string
  // passes through without an exception.
  if (const auto said = event.find("text_sentence"); said != event.end())
    fields.text_sentence = base::read_sentence(*said);
  // A missing index cannot be told from a real 0, whereas a missing start time stays empty and
  // lets later code choose its own fallback.
  fields.index = unsigned_member(event, "index").value_or(0);
  fields.recording_started_at_ms = unsigned_member(event, "recording_started_at_ms");
  fields.speaker = text_member(event, "speaker");
  const auto source = text_member(event, "source");
  fields.source = normalize_source(source ? std::optional<std::string_view>(*source) : std::nullopt);
  return fields;
}

bool dispatch_event(CaptureState& state, Services& services, const nlohmann::json& event) {
  const EventFields fields = read_event_fields(event);
  // Dictation events belong to the dictation session; they change no recording state.
  if (fields.name == "dictation") {
    // The handler is optional. This path returns before finish_event, so a dictation event
    // publishes no state either.
    if (services.dictation_event) services.dictation_event(text_member(event, "state").value_or(""), fields.text);
    return false;
  }
  // Has to come before the return below, or model download events would not be counted at all.
  report_event_figures(services, event);
  // Model download times only count for telemetry.
  if (fields.name == "model_download") return false;

  EventOutcome outcome;
  outcome.recording_started_at_ms = fields.recording_started_at_ms;
  // Phase and readiness are noted before apply_event changes them, since set_transition needs both
  // sides. All of it happens under one hold of the lock, so no other thread can change the record
  // between the two.
  state.with_record([&](CaptureStateRecord& s) {
    const Phase before = s.phase;
    const bool was_ready = CaptureState::is_idle_ready(s);
    apply_event(state, services, s, event, fields, before, was_ready, outcome);
    set_transition(s, before, was_ready, outcome);
    // A new recording starts counting from zero. The reset comes before the copy into `outcome`,
    // which carries the count out of the lock.
    if (outcome.started_listening) s.live_word_count = 0;
    outcome.word_count = s.live_word_count;
  });
  // Read before `outcome` is moved away on the next line.
  const bool finished = outcome.recording_finished;
  // Must stay outside with_record: finish_event takes the record lock itself, and the store's
  // locks must not be taken while the record is held.
  finish_event(services, state, std::move(outcome));
  return finished;
}

}  // namespace corvalune::sidecar
