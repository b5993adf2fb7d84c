/*
 * Changes the microphone and the transcription pipeline, and asks the capture service for its
 * device list. Both changes refuse while a recording is running or being finished, write the
 * choice to a file, take it into the service handle and publish the state. They differ in how the
 * service learns of it: the microphone goes out as a command to the running process, whereas the
 * pipeline needs a stop and a restart. The pipeline change also holds the model removal lock, so
 * that it and a removal cannot overlap.
 */
#include "sidecar/recording_settings/device_commands.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/result.h"
#include "command/args.h"
#include "model_storage/model_storage.h"
#include "sidecar/command_services.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {
namespace {

namespace fs = std::filesystem;
using command::CommandCall;
using command::CommandValue;

// The data folder, created with any missing parents.
Result<fs::path> settings_directory(const base::DataFolder& data_folder) {
  // An empty path means that no data folder is known, and it is refused before the disk is
  // touched.
  if (data_folder.path.empty()) return fail(uncoded, std::string(device_text::kNoDataDirectory));
  std::error_code error;
  // The error_code overload reports a failure as a value instead of throwing. A folder that
  // already exists is not an error.
  fs::create_directories(data_folder.path, error);
  if (error) return fail(uncoded, "create settings directory: " + error.message());
  return data_folder.path;
}

// --- Microphone ---

Result<void> save_audio_device_preference(const base::DataFolder& data_folder,
                                          const AudioDevicePreference& choice) {
  const fs::path dir = TRY(settings_directory(data_folder));
  nlohmann::ordered_json content;
  // No chosen device is written as null, so the key is present either way, for example
  // {"microphone_device_id":null,"bypass_echo_cancellation":true}.
  content["microphone_device_id"] =
      choice.microphone_device_id ? nlohmann::ordered_json(*choice.microphone_device_id) : nullptr;
  content["bypass_echo_cancellation"] = choice.bypass_echo_cancellation;
  std::string encoded;
  // The JSON library throws when a string is not valid UTF-8, which a device id could cause; the
  // exception becomes an ordinary error here.
  try {
    encoded = content.dump();
  } catch (const std::exception& error) {
    return fail(uncoded, std::string("encode audio devices: ") + error.what());
  }
  if (auto written = base::write_file_atomically(dir / device_text::kAudioDevicesFile, encoded); !written) {
    return fail(uncoded, "write audio device setting: " + written.error().text());
  }
  return ok();
}

// Both arguments are optional, and one that is left out keeps its current value, so a page can
// change the microphone without knowing the echo setting.
Result<CommandValue> set_audio_devices(Services& services, const CommandCall& call) {
  command::Args args(call);
  const auto device = TRY(args.optional_string("microphoneDeviceId"));
  const auto bypass = TRY(args.optional_boolean("bypassEchoCancellation"));
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));

  const auto snapshot = state->snapshot();
  // The handle's own recording flag is asked as well as the published state; one of the three
  // signs is enough to refuse.
  if (snapshot.phase == Phase::listening || snapshot.finalizing || sidecar->recording_active.load())
    return fail(uncoded, std::string(device_text::kStopBeforeMicrophone));

  // Under the choice lock from the new value to its adoption, so two changes cannot cross between the
  // file and memory; the handle takes the value only once the file holds it.
  auto applied = sidecar->audio_device_preference.try_with_locked(
      [&](AudioDevicePreference& current) -> Result<AudioDevicePreference> {
        // Works on a copy, so a failed save returns from the lambda with the current value
        // untouched.
        AudioDevicePreference next = current;
        if (device) {
          // An absent id changes nothing, an empty one clears the choice, and other text becomes
          // the new id. For example, "" with no bypass argument drops the stored id and keeps the
          // bypass flag.
          if (device->empty()) {
            next.microphone_device_id.reset();
          } else {
            next.microphone_device_id = *device;
          }
        }
        if (bypass) next.bypass_echo_cancellation = *bypass;
        TRY(save_audio_device_preference(services.data_folder, next));
        current = next;
        return next;
      });
  // The result has two layers: the outer error means the lock could not be used, the inner one
  // that the save failed. Only the inner one is returned to the caller, by the TRY below.
  if (!applied) recording_state_poisoned(applied.error().text());
  const AudioDevicePreference choice = TRY(std::move(*applied));

  state->set_audio_devices(choice);
  emit_state(services, *state);
  // Sent last, after the choice is stored and published. If sending fails the caller gets the
  // error, but the new choice stays in the file and in memory.
  TRY(send_command(*sidecar, audio_devices_command(*sidecar)));
  return CommandValue{};
}

// Only sends the request. The reply is empty, so the caller must not expect the device list in it.
Result<CommandValue> refresh_audio_devices(Services& services, const CommandCall& call) {
  auto sidecar = TRY(require_sidecar(services, call));
  TRY(send_command(*sidecar, {{"command", "audio_devices"}}));
  return CommandValue{};
}

// --- Transcription pipeline ---

Result<void> refuse_busy(const CaptureStateRecord& snapshot) {
  if (snapshot.phase == Phase::listening || snapshot.finalizing)
    return fail(uncoded, std::string(device_text::kStopBeforePipeline));
  // An import that carries an error no longer blocks the change; one without an error counts as
  // still running.
  if (snapshot.audio_import && !snapshot.audio_import->error)
    return fail(uncoded, std::string(device_text::kImportBeforePipeline));
  return ok();
}

Result<void> save_pipeline_choice(const base::DataFolder& data_folder,
                                  const std::optional<PipelineChoice>& choice) {
  // No choice is stored as no file, and a choice as a bare JSON string, so the file for the full
  // pipeline holds "full" with its quotes.
  const fs::path path = TRY(settings_directory(data_folder)) / device_text::kPipelineFile;
  if (!choice) {
    // A file that does not exist is already cleared, so clearing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(uncoded, std::string("clear pipeline setting: ") + base::errno_text(errno));
    return ok();
  }
  std::string encoded;
  try {
    encoded = nlohmann::json(*choice == PipelineChoice::full ? "full" : "nemotron-light").dump();
  } catch (const std::exception& error) {
    return fail(uncoded, std::string("encode pipeline: ") + error.what());
  }
  if (auto written = base::write_file_atomically(path, encoded); !written)
    return fail(uncoded, "write pipeline setting: " + written.error().text());
  return ok();
}

// Without an argument the choice stays empty, which removes the saved file and the override. Other
// texts than the two known names are refused before the state is looked at.
Result<CommandValue> set_transcription_pipeline(Services& services, const CommandCall& call) {
  const auto requested = TRY(command::Args(call).optional_string("pipeline"));
  std::optional<PipelineChoice> choice;
  if (requested) {
    if (*requested == "full") {
      choice = PipelineChoice::full;
    } else if (*requested == "nemotron-light") {
      choice = PipelineChoice::nemotron_light;
    } else {
      return fail(command::invalid_args_text(
          call.name, "pipeline",
          fmt::format("unknown variant `{}`, expected `full` or `nemotron-light`", *requested)));
    }
  }
  auto state = TRY(require_state(services, call));
  auto sidecar = TRY(require_sidecar(services, call));

  const auto first = state->snapshot();
  TRY(refuse_busy(first));
  // Applies to clearing the choice as well as to making one.
  if (!first.transcription_pipeline_switchable) return fail(uncoded, std::string(device_text::kOnePipelineOnly));

  // Never waited for: a model removal in progress makes the change fail at once.
  std::unique_lock removal(model_storage::removal_lock(), std::try_to_lock);
  if (!removal.owns_lock()) return fail(uncoded, std::string(device_text::kRemovalBeforePipeline));
  // Checked a second time because a recording or an import may have begun since the first
  // snapshot. The lock is then held until the function returns, restart included, and the removal
  // commands wait for it.
  TRY(refuse_busy(state->snapshot()));

  // The file comes first: if this fails, the override, the published state and the running process
  // are all left alone.
  TRY(save_pipeline_choice(services.data_folder, choice));
  auto overridden =
      sidecar->pipeline_override.try_with_locked([&](std::optional<PipelineChoice>& p) { p = choice; });
  if (!overridden) recording_state_poisoned(overridden.error().text());
  // Only an explicit choice is shown as pending and ends the automatic light mode. Clearing leaves
  // both fields as they are.
  if (choice) {
    state->with_record([&](CaptureStateRecord& s) {
      s.transcription_pipeline_pending = *choice == PipelineChoice::full
                                             ? TranscriptionPipeline::full
                                             : TranscriptionPipeline::nemotron_light;
      s.transcription_pipeline_auto_light = false;
    });
  }
  emit_state(services, *state);

  // The new process receives the override in its environment.
  sidecar->stop();
  // Lowered between the stop and the restart, so the restart begins with the flag down.
  sidecar->stopped.store(false);
  if (auto restarted = restart_engine(*sidecar, services, state); !restarted) {
    // Takes the pending mark back when the restart fails; left in place, it would keep model
    // storage from offering the unused transcription model for removal.
    state->with_record([](CaptureStateRecord& s) { s.transcription_pipeline_pending.reset(); });
    emit_state(services, *state);
    return fail(restarted.error());
  }
  return CommandValue{};
}

}  // namespace

Result<void> install_device_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {
                              {"set_audio_devices", set_audio_devices},
                              {"refresh_audio_devices", refresh_audio_devices},
                              {"set_transcription_pipeline", set_transcription_pipeline},
                          });
}

}  // namespace corvalune::sidecar
