// Lock order on both paths: the capture service's command lock, then its process lock; the recording
// state lock is taken only briefly inside them and is never held while the service is written to. The
// output reader needs the state lock for every event, so writing under it could leave both processes
// waiting on each other once the service's output pipe is full.

#include "sidecar/listening.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/sentence.h"
#include "recording_privacy/recording_privacy.h"
#include "sidecar/audio_import.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/recording_errors.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "transcription_language_guide/language_guide.h"
#include "transcription_vocabulary/vocabulary.h"

namespace corvalune::sidecar {
namespace {


bool stoppable(const CaptureStateRecord& state) {
  return state.phase == Phase::listening && !state.finalizing;
}

// The code a page reads beside a refused start, by its kind.
std::string refusal_code(StartRefusal kind) {
  switch (kind) {
    case StartRefusal::preparing: return "listening_preparing";
    case StartRefusal::enrolling: return "listening_enrolling";
    case StartRefusal::audio_task: return "listening_audio_task";
    case StartRefusal::other: break;
  }
  return "listening_not_ready";
}

// A refused start: its text, with its sentence and the code for the command's answer, so a page
// translates a line that carries a number (a restart's attempt) by its template.
std::unexpected<StartRefusalError> refuse(StartRefusal kind, std::string text, const base::Sentence& sentence = {}) {
  base::Sentence said = sentence.has_values() && sentence.text() == text ? sentence : base::Sentence{std::move(text), {}};
  return fail(kind, Failure(std::move(said), refusal_code(kind)));
}

// What stands in the way of listening, with the pausing of a phone import when `may_pause` is set.
Result<void, StartRefusalError> check_ready(Services& services, const CaptureStateRecord& state, bool may_pause) {
  if (state.speaker_profiles_state == "enrolling")
    return refuse(StartRefusal::enrolling, std::string(listening_text::kEnrolling));
  if (state.import_running()) {
    if (may_pause && pause_phone_import_for_listening(services, false))
      return refuse(StartRefusal::audio_task, std::string(listening_text::kPausingPhoneImport));
    return refuse(StartRefusal::audio_task, std::string(listening_text::kImportRunning));
  }
  // In the error phase the engines may well be ready, and the preparation text would then read "Ready":
  // the refusal is the error itself.
  if (state.phase == Phase::error) {
    if (!state.error || state.error->empty())
      return refuse(StartRefusal::other, std::string(listening_text::kNotReadyAfterError));
    return refuse(StartRefusal::other, *state.error, state.error_sentence);
  }
  if (!CaptureState::is_idle_ready(state)) {
    const StatusLine line = CaptureState::preparation(state);
    return refuse(start_refusal_kind(state), line.text, line.sentence);
  }
  return ok();
}

// The service answers `listen` with its listening state, a rejection or an error. One that says nothing
// within the confirmation time is treated as failed, so the view does not stay "Ready" for ever.
// `rejections` is the rejection count from before the write, so a quick rejection is not missed.
void watch_listen_confirmation(Services& services, Sidecar& sidecar, std::uint64_t listen_id,
                               std::uint64_t rejections) {
  auto state = services.state.get();
  if (!state) return;
  const std::uint64_t generation = sidecar.generation.load();
  auto started = sidecar.start_thread("listen-confirm", [&services, &sidecar, state, listen_id, generation,
                                                         rejections] {
    const auto answered = [&] {
      const CaptureStateRecord now = state->snapshot();
      return now.phase != Phase::ready || now.listen_rejection_rev != rejections ||
             sidecar.listen_request_id.load() != listen_id || !sidecar.recording_active.load();
    };
    const auto deadline = std::chrono::steady_clock::now() + sidecar.timings.listen_confirm;
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answered()) return;
      // A stop or a newer launch ends the watch: the start belonged to the process that is gone.
      if (!sidecar.wait_unless_superseded(generation, kSlice)) return;
    }
    if (answered()) return;
    sidecar.recording_active.store(false);
    broadcast_recording_state(*state, services, std::string(listening_text::kListenNotConfirmed));
  });
  if (!started) {
    fmt::print(stderr, "[corvalune] the start of listening is not watched: {}\n", started.error().text());
  }
}

}  // namespace

void add_transcription_hints(Services& services, nlohmann::json& command) {
  std::vector<std::string> hotwords;
  if (auto vocabulary = services.vocabulary.get()) {
    if (auto snapshot = vocabulary->snapshot()) hotwords = std::move(snapshot->terms);
  }
  command["hotwords"] = hotwords;
  std::vector<std::string> languages;
  if (auto guide = services.language_guide.get()) {
    if (auto snapshot = guide->snapshot(); snapshot && snapshot->supported)
      languages = std::move(snapshot->languages);
  }
  command["language_guide"] = languages;
}

namespace {

// The recording settings the service needs for a new recording; a setting that cannot be read counts
// as its default (no troubleshooting audio, no vocabulary, no language guide).
nlohmann::json listen_command(Services& services) {
  nlohmann::json command;
  command["command"] = "listen";
  bool save_audio = false;
  if (auto privacy = services.recording_privacy.get()) {
    save_audio = privacy->save_troubleshooting_audio().value_or(false);
  }
  command["save_audio"] = save_audio;
  add_transcription_hints(services, command);
  return command;
}

}  // namespace

bool is_listening(CaptureState& state) {
  return state.snapshot().phase == Phase::listening;
}

bool listening_now(const Services& services) {
  auto state = services.state.get();
  return state && is_listening(*state);
}

Result<void> send_to_service(const Services& services, const nlohmann::json& command) {
  auto running = services.sidecar.get();
  if (!running) return fail(uncoded, std::string(kNotRunningText));
  return send_command(*running, command);
}

void clear_stop_reminder(StopReminderFields& fields) {
  fields.pending.reset();
  fields.dismissed_meeting.reset();
  fields.snooze_until.reset();
  fields.watcher_instant.reset();
  fields.system = {};
  fields.microphone = {};
  fields.suppressed_until_sound = false;
}

StartRefusal start_refusal_kind(const CaptureStateRecord& state) {
  if (state.speaker_profiles_state == "enrolling") return StartRefusal::enrolling;
  if (state.import_running()) return StartRefusal::audio_task;
  // An engine that failed rather than still loading is no wait: the person is sent to the setup.
  if (state.phase == Phase::loading || state.diarization_state == "loading" ||
      state.speaker_profiles_state == "loading")
    return StartRefusal::preparing;
  return StartRefusal::other;
}

Result<bool, StartRefusalError> start_listening(Services& services, CaptureState& state, Sidecar& sidecar) {
  if (state.snapshot().phase == Phase::listening) return false;
  TRY(check_ready(services, state.snapshot(), true));

  auto command_hold = TRY(sidecar.command_lock.hold());
  auto process_hold = TRY(sidecar.process_lock.hold());
  if (is_listening(state)) return false;
  // Again under the locks: another start, an import or an enrolment may have begun meanwhile.
  TRY(check_ready(services, state.snapshot(), false));

  // The per-recording reset comes before the write: a quick service confirms and sends its first
  // utterance before this thread runs again, and a reset after it would drop that row from the view.
  state.begin_recording(services);
  const std::uint64_t listen_id = sidecar.listen_request_id.fetch_add(1) + 1;
  const std::uint64_t rejections = state.snapshot().listen_rejection_rev;
  sidecar.recording_active.store(true);
  if (auto written = write_command(sidecar, base::json::value_to_string(listen_command(services)));
      !written) {
    sidecar.recording_active.store(false);
    broadcast_recording_state(state, services, written.error().text());
    return fail(written.error());
  }
  watch_listen_confirmation(services, sidecar, listen_id, rejections);
  return true;
}

Result<void> stop_listening(Services& services, CaptureState& state, Sidecar& sidecar,
                            std::optional<std::string> reminder_key) {
  if (!stoppable(state.snapshot())) return ok();

  auto command_hold = TRY(sidecar.command_lock.hold());
  auto process_hold = TRY(sidecar.process_lock.hold());
  // Under the locks no other start or stop runs; the state itself may still move with the service's
  // events, which is why it is checked once more and released before the write.
  enum class Check { stop, nothing, stale_key };
  const Check check = state.with_record([&](CaptureStateRecord& s) {
    if (reminder_key && (!s.stop_reminder.pending || s.stop_reminder.pending->key != *reminder_key)) {
      return Check::stale_key;
    }
    return stoppable(s) ? Check::stop : Check::nothing;
  });
  if (check == Check::stale_key) return fail(uncoded, std::string(listening_text::kReminderGone));
  if (check == Check::nothing) return ok();

  sidecar.recording_active.store(false);
  const std::uint64_t request_id = sidecar.stop_request_id.fetch_add(1) + 1;
  sidecar.stop_acknowledged_id.store(0);
  sidecar.stop_progress_count.store(0);
  nlohmann::json stop;
  stop["command"] = "stop";
  stop["request_id"] = request_id;
  if (auto written = write_json_command(sidecar, stop); !written) {
    broadcast_recording_state(state, services, written.error().text());
    return fail(written.error());
  }
  state.with_record([](CaptureStateRecord& s) {
    // The service may already have reported its progress (then its label stays) or even finished.
    if (stoppable(s)) CaptureState::begin_finalizing(s, listening_text::kFinishingLabel);
    clear_stop_reminder(s.stop_reminder);
  });
  emit_state(services, state);
  return ok();
}

Result<void> toggle_listening(Services& services, CaptureState& state, Sidecar& sidecar) {
  const CaptureStateRecord now = state.snapshot();
  if (now.finalizing) return ok();
  if (now.phase == Phase::listening) return stop_listening(services, state, sidecar);
  // Listening starts once the capture service has stopped the phone import, through the phone link.
  if (pause_phone_import_for_listening(services, true)) return ok();
  TRY(base::as_text(start_listening(services, state, sidecar)));
  return ok();
}

bool pause_phone_import_for_listening(Services& services, bool listen_after) {
  const auto id = running_import(services);
  // Without the phone link there is nobody to resume the import, so nothing is paused.
  if (!id || !services.phone.pause_import) return false;
  const std::optional<bool> needs_command = services.phone.pause_import(*id, listen_after);
  if (!needs_command) return false;
  if (*needs_command) {
    if (auto sidecar = services.sidecar.get())
      base::ignore_failure(send_command(*sidecar, nlohmann::json{{"command", "cancel_import"}}),
                           "the import's own end reports a capture service that is gone");
    if (auto state = services.state.get()) {
      state->with_record([](CaptureStateRecord& s) { s.set_label({std::string(listening_text::kPausingPhoneImport)}); });
      emit_state(services, *state);
    }
  }
  return true;
}

void listen_after_phone_import(Services& services) {
  auto state = services.state.get();
  auto sidecar = services.sidecar.get();
  if (!state || !sidecar) return;
  if (auto started = start_listening(services, *state, *sidecar); !started) {
    broadcast_recording_state(*state, services, started.error().message());
  }
}

}  // namespace corvalune::sidecar
