// What happens after a launch's output ended without a requested stop: the exit is logged with the
// service's last stderr lines, then the service is restarted after a short delay (at most three times in
// quick succession), or, when a recording or an import was running, what the lost service leaves behind
// is closed instead, since a restarted service could not continue it.

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "shell/shell.h"
#include "sidecar/audio_import.h"
#include "sidecar/completion.h"
#include "sidecar/diagnostics.h"
#include "sidecar/event_end.h"
#include "sidecar/process.h"
#include "sidecar/reader.h"
#include "sidecar/recording_errors.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {
namespace {

bool owns_service(const ReaderInputs& inputs) {
  return !inputs.sidecar->stopped.load() && inputs.sidecar->generation.load() == inputs.generation;
}

std::optional<std::string> exit_status_text(Sidecar& sidecar) {
  auto status = sidecar.child.with_locked([](std::optional<ChildRecord>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    auto ended = slot->poll_exit();
    if (!ended || !*ended) return std::nullopt;
    return format_exit_status(*slot->exit_status());
  });
  return status;
}

// The delay as seconds, the way the log line gives it ("1", "3", "8"; fractions when shortened).
std::string seconds_text(std::chrono::milliseconds delay) {
  return fmt::format("{}", delay.count() / 1000.0);
}

// The import that was running when the service died.
struct LostImport {
  std::int64_t recording_id = 0;
  std::optional<std::string> phone_import_id;
};

void close_lost_import(Services& services, const LostImport& lost) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  base::ignore_failure(persist_imported_audio(*store, lost.recording_id, std::nullopt, std::nullopt),
                       "a lost import keeps what it saved");
  // An import that produced nothing leaves no empty recording behind.
  auto first = store->session_utterances_page(lost.recording_id, 1, 0);
  if (first && first->empty())
    base::ignore_failure(delete_recording(*store, lost.recording_id),
                         "an empty recording left behind is harmless");
}

void report_lost_phone_import(Services& services, const LostImport& lost) {
  if (lost.phone_import_id && services.phone.finish_import)
    services.phone.finish_import(*lost.phone_import_id,
                                 {PhoneImportOutcome::Kind::failed, std::string(kImportLostText)});
}

void close_lost_recording(Services& services) {
  // The browser bridge is not told of a recording lost with the service: it hears of stops only through
  // the capture service's stop event (event_end.cpp).
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  finish_and_announce(services, *store);
  // Telemetry hears of no stop here: listen_stopped goes out only for the service's stop event and for a
  // capture failure it reports.
}

}  // namespace

void handle_recording_lost(Services& services, CaptureState& state) {
  struct Before {
    bool was_listening = false;
    std::optional<LostImport> import;
  };
  const Before before = state.with_record([](CaptureStateRecord& s) {
    Before seen;
    seen.was_listening = s.phase == Phase::listening;
    if (s.audio_import && !s.audio_import->error) {
      AudioImport& import = *s.audio_import;
      if (import.temporary_audio_path) {
        std::error_code ignored;
        std::filesystem::remove(*import.temporary_audio_path, ignored);
        import.temporary_audio_path.reset();
      }
      import.stage = "failed";
      import.error = std::string(kImportLostText);
      seen.import = LostImport{import.session_id, import.phone_import_id};
    }
    s.finalizing = false;
    s.transcription_pipeline_pending.reset();
    s.phase = Phase::error;
    s.error = std::string(kRecordingLostText);
    s.unsaved_row_error = false;
    s.set_label({std::string(kRecordingLostText)});
    s.recording_failed = seen.was_listening;
    s.restart_attempt = 0;
    s.restart_max = 0;
    s.clear_partial();
    s.level = 0;
    s.system_level = 0;
    s.microphone_level = 0;
    s.metrics.system_backlog_ms = 0;
    s.metrics.microphone_backlog_ms = 0;
    return seen;
  });
  if (before.import) {
    close_lost_import(services, *before.import);
    report_lost_phone_import(services, *before.import);
  }
  if (before.was_listening) close_lost_recording(services);
  emit_state(services, state);
}

void supervise_exit(const ReaderInputs& inputs) {
  Sidecar& sidecar = *inputs.sidecar;
  Services& services = *inputs.services;
  CaptureState& state = *inputs.state;
  if (!owns_service(inputs)) return;

  const auto started = sidecar.started_at.with_locked([](auto& at) { return at; });
  const auto uptime = std::chrono::steady_clock::now() - started;
  const auto uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();

  // Give the process time to finish exiting, so its status can be read.
  if (!sidecar.wait_unless_superseded(inputs.generation, sidecar.timings.exit_settle)) return;
  const auto status = exit_status_text(sidecar);
  write_diagnostics_log(inputs.log_path, uptime, status, inputs.tail->take());

  const bool was_recording = sidecar.recording_active.exchange(false);
  const CaptureStateRecord snapshot = state.snapshot();
  // A running import counts too: left alone it would stay "running" for good and block listening and
  // every later import.
  const bool importing = snapshot.audio_import && !snapshot.audio_import->error;
  if (was_recording || snapshot.phase == Phase::listening || snapshot.finalizing || importing) {
    // A new process could not continue the recording; close what it leaves instead of restarting.
    handle_recording_lost(services, state);
    sidecar.note_recording_settled();
    return;
  }

  const std::uint32_t attempt =
      uptime_seconds > kFreshRunUptime.count() ? 1 : sidecar.restart_attempts.load() + 1;
  if (attempt > kMaxQuickRestarts) {
    broadcast_recording_error(state, services, std::string(kKeepsStoppingText));
    return;
  }
  sidecar.restart_attempts.store(attempt);
  const auto delay = sidecar.timings.restart_delays[attempt - 1];
  fmt::print(stderr, "[corvalune] capture service exited after {}s; restarting ({}/{}) in {}s\n",
             uptime_seconds, attempt, kMaxQuickRestarts, seconds_text(delay));
  state.show_restart_status(services, attempt, kMaxQuickRestarts);
  if (!sidecar.wait_unless_superseded(inputs.generation, delay)) return;
  if (!owns_service(inputs)) return;
  if (auto restarted = restart_engine(sidecar, services, inputs.state); !restarted) {
    broadcast_recording_state(state, services, restarted.error().text());
  }
}

}  // namespace corvalune::sidecar
