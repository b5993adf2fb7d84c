#include "sidecar/service_lifecycle.h"

#include <memory>

#include <fmt/format.h>

#include "search/embedding/embed.h"
#include "sidecar/listening.h"
#include "sidecar/model_link.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/reader.h"
#include "sidecar/recording_errors.h"
#include "sidecar/services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {

void register_capture_service(Services& services) {
  services.sidecar.set(load_state(services.data_folder));
  services.state.set(std::make_shared<CaptureState>());
  auto sidecar = services.sidecar.get();
  auto state = services.state.get();
  state->with_record([](CaptureStateRecord& s) {
    // The service reports these again with its pipeline.
    s.transcription_pipeline_auto_light = false;
    s.transcription_pipeline_switchable = false;
  });
  auto preference = sidecar->audio_device_preference.with_locked([](AudioDevicePreference& p) { return p; });
  state->set_audio_devices(preference);
  // Embedding requests reach the service through this handle, whichever process currently runs.
  services.embedder.set_command_sink(
      [weak = std::weak_ptr<Sidecar>(sidecar)](const std::string& command) -> Result<void> {
        auto running = weak.lock();
        if (!running) return fail(uncoded, std::string(kNotRunningText));
        auto hold = TRY(running->command_lock.hold());
        return write_command(*running, command);
      });
}

void launch_capture_service(Services& services) {
  auto sidecar = services.sidecar.get();
  auto state = services.state.get();
  if (!sidecar || !state) return;
  if (auto launched = launch(*sidecar, services, state); !launched) {
    fmt::print(stderr, "[corvalune] capture service did not start: {}\n", launched.error().text());
    broadcast_recording_state(*state, services, launched.error().text());
  }
  // A launch preloads no model: live translation and live assistance ask for theirs when they turn on or
  // resume.
}

void end_recording_for_exit(Services& services) {
  auto sidecar = services.sidecar.get();
  if (!sidecar) return;
  if (auto state = services.state.get()) {
    // Killing the service during a recording would lose the speech it has not delivered yet and the
    // final transcript: ask for it first and give it a bounded time.
    const std::uint64_t settled = sidecar->recordings_settled();
    if (state->snapshot().phase == Phase::listening && stop_listening(services, *state, *sidecar)) {
      (void)sidecar->wait_recording_settled(
          settled,
          sidecar->timings.exit_transcript_wait);  // at exit an unsettled transcript is not waited for longer
    }
  }
}

void stop_capture_service_for_exit(Services& services) {
  auto sidecar = services.sidecar.get();
  if (!sidecar) return;
  // New embedding requests fail at once, and one already waiting (the search worker may be indexing the
  // recording just finished) is answered now: the stopped service's reader ends without answering it,
  // and exit would otherwise wait out its whole time limit.
  services.embedder.set_command_sink({});
  services.embedder.fail_waiting(std::string(kStoppedBeforeAnsweringText));
  disconnect_language_model(services);
  sidecar->stop();
}

}  // namespace corvalune::sidecar
