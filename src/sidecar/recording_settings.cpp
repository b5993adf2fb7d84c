/*
 * Answers the commands that read and change four recording settings, and builds the states behind
 * them at start-up. A setter parses its argument, fetches the setting's state and the store from
 * the shared services, lets the state make the change with that store, and replies with what the
 * state returned. The download source goes further: it is refused while the capture service or a
 * search model download is busy, and a saved change sets the audio service up again. The commands
 * find the states in the same service slots that the start-up function fills.
 */
#include "sidecar/recording_settings.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command/args.h"
#include "command/handler.h"
#include "model_download_source/model_download_source.h"
#include "recording_privacy/recording_privacy.h"
#include "sidecar/device_commands.h"
#include "sidecar/model_storage_commands.h"
#include "sidecar/process.h"
#include "sidecar/services.h"
#include "sidecar/speaker_commands.h"
#include "sidecar/state.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "transcription_language_guide/language_guide.h"
#include "transcription_vocabulary/vocabulary.h"

namespace corvalune::sidecar {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

using model_download_source::ModelDownloadSourceState;
using nlohmann::json;
using nlohmann::ordered_json;
using recording_privacy::RecordingPrivacyState;
using transcription_language_guide::TranscriptionLanguageGuideState;
using transcription_vocabulary::VocabularyState;

// --- Replies ---

CommandValue privacy_reply(bool save_troubleshooting_audio) {
  // The ordered JSON type keeps keys in the order they are set, so the reply text has a stable
  // layout.
  ordered_json reply;
  reply["saveTroubleshootingAudio"] = save_troubleshooting_audio;
  return {reply.dump()};
}

CommandValue vocabulary_reply(const transcription_vocabulary::VocabularySnapshot& snapshot) {
  ordered_json reply;
  reply["terms"] = snapshot.terms;
  reply["supported"] = snapshot.supported;
  return {reply.dump()};
}

// Turns a snapshot into the reply shared by the reading and the changing command, so both give a
// page the same shape: the chosen languages, whether the guide is supported, and the options to
// pick from.
CommandValue language_guide_reply(const transcription_language_guide::LanguageGuideSnapshot& snapshot) {
  ordered_json reply;
  reply["languages"] = snapshot.languages;
  reply["supported"] = snapshot.supported;
  // Starts as an explicit array, because a default JSON value would be written as null: with no
  // options the reply holds [] here.
  ordered_json options = ordered_json::array();
  for (const auto& option : snapshot.options) {
    ordered_json entry;
    entry["code"] = option.code;
    entry["label"] = option.label;
    options.push_back(std::move(entry));
  }
  reply["options"] = std::move(options);
  return {reply.dump()};
}

CommandValue download_source_reply(model_download_source::ModelDownloadSource source) {
  ordered_json reply;
  reply["source"] = model_download_source::source_text(source);
  // A constant, whichever source is in use.
  reply["chinaMirrorAvailable"] = true;
  return {reply.dump()};
}

// --- Commands ---

namespace download_source_text {
// These sentences reach the caller as the error text, word for word.
constexpr std::string_view kStopListening = "Stop listening before changing the model download source.";
constexpr std::string_view kEnrolling =
    "Finish or cancel voice enrollment before changing the model download source.";
constexpr std::string_view kDownloading =
    "Wait for the current model download to finish before changing its source.";
}  // namespace download_source_text

Result<CommandValue> recording_privacy_command(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.recording_privacy, call, "state"));
  return privacy_reply(TRY(state->save_troubleshooting_audio()));
}

// The argument is read first, so a malformed call fails on its argument before the state or the
// store is looked up. The reply carries the flag that the state returns, not the one that was
// sent.
Result<CommandValue> set_save_troubleshooting_audio_command(Services& services, const CommandCall& call) {
  const bool enabled = TRY(Args(call).boolean("enabled"));
  auto state = TRY(command::require(services.recording_privacy, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  return privacy_reply(TRY(state->set_save_troubleshooting_audio(*store, enabled)));
}

Result<CommandValue> transcription_vocabulary_command(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.vocabulary, call, "state"));
  return vocabulary_reply(TRY(state->snapshot()));
}

// The reply is built from the snapshot that set_terms returns, so the caller should show those
// terms rather than assume that its own list was taken unchanged.
Result<CommandValue> set_transcription_vocabulary_command(Services& services, const CommandCall& call) {
  const auto terms = TRY(Args(call).string_list("terms"));
  auto state = TRY(command::require(services.vocabulary, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  return vocabulary_reply(TRY(state->set_terms(*store, terms)));
}

Result<CommandValue> transcription_language_guide_command(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.language_guide, call, "state"));
  return language_guide_reply(TRY(state->snapshot()));
}

// Follows the same order as the vocabulary setter: argument, state, store, change. A failure at
// one of these steps returns at once and the later ones do not run.
Result<CommandValue> set_transcription_language_guide_command(Services& services, const CommandCall& call) {
  const auto languages = TRY(Args(call).string_list("languages"));
  auto state = TRY(command::require(services.language_guide, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  return language_guide_reply(TRY(state->set_languages(*store, languages)));
}

Result<CommandValue> model_download_source_command(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.download_source, call, "state"));
  return download_source_reply(TRY(state->source()));
}

// Works in a fixed order: parse the source, find the state and the store, refuse if something is
// busy, save, then restart the audio service. The refusals come before the save, so a refused call
// leaves the stored source as it was.
Result<CommandValue> set_model_download_source_command(Services& services, const CommandCall& call) {
  const std::string text = TRY(Args(call).string("source"));
  auto requested = model_download_source::parse_source(text);
  // An unknown source is an argument error that names the command and the argument, and it is
  // reported before the services are consulted.
  if (!requested) {
    return fail(fmt::format("invalid args `source` for command `{}`: {}", call.name, requested.error()));
  }
  auto state = TRY(command::require(services.download_source, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  // The capture state is optional here. Without it the listening and enrollment checks are
  // skipped, and so is the restart further down, while the source can still be saved.
  auto recording = services.state.get();
  if (recording) {
    const auto snapshot = recording->snapshot();
    // Finalizing counts as busy too: a recording that has left the listening phase but is still
    // being finished gives the same refusal.
    if (snapshot.phase == Phase::listening || snapshot.finalizing)
      return fail(std::string(download_source_text::kStopListening));
    if (snapshot.speaker_profiles_state == "enrolling")
      return fail(std::string(download_source_text::kEnrolling));
  }
  // The callback may be unset, so it is tested before it is called; unset counts as no download
  // running.
  if (services.search_model_downloading && services.search_model_downloading())
    return fail(std::string(download_source_text::kDownloading));
  const auto change = TRY(state->set_source(*store, *requested));
  // The service takes the address only when it starts, so a saved change sets it up again. A failed
  // restart leaves no capture service running: the caller hears it rather than a plain success.
  auto sidecar = services.sidecar.get();
  // A change that reports nothing saved skips the restart and goes straight to the reply, as does
  // a missing service handle or capture state.
  if (change.saved && sidecar && recording) {
    if (auto restarted = restart_audio_setup(*sidecar, services, recording); !restarted) {
      // The new source is already saved at this point and is not taken back, so the error tells of
      // the restart and not of the setting.
      fmt::print(stderr, "[corvalune] apply model download source: {}\n", restarted.error());
      return fail(restarted.error());
    }
  }
  return download_source_reply(change.source);
}

// --- Start-up ---

// The stored text of `key`; none when there is no row, no usable store or the read failed.
std::optional<std::string> read_setting(store::StoreHandle* store, std::string_view key) {
  // A null handle is tested before it is asked whether it is open, so start-up can pass on
  // whatever the store slot holds.
  if (!store || !store->is_open()) return std::nullopt;
  // Two layers are folded into one: the outer result says whether the read worked, the inner
  // optional whether there was a row. A failed read and a missing row both come out as none.
  auto value = store::load_setting(*store, key);
  return value ? std::move(*value) : std::nullopt;
}

}  // namespace

// Installs the eight commands of this part first, then the speaker, device and model storage
// groups. The first failure is returned and the groups after it are not installed.
Result<void> install_recording_settings_commands(command::Registrar& registrar, Services& services) {
  TRY(command::install(registrar, services,
                       {
                           {"recording_privacy", recording_privacy_command},
                           {"set_save_troubleshooting_audio", set_save_troubleshooting_audio_command},
                           {"transcription_vocabulary", transcription_vocabulary_command},
                           {"set_transcription_vocabulary", set_transcription_vocabulary_command},
                           {"transcription_language_guide", transcription_language_guide_command},
                           {"set_transcription_language_guide", set_transcription_language_guide_command},
                           {"model_download_source", model_download_source_command},
                           {"set_model_download_source", set_model_download_source_command},
                       }));
  TRY(install_speaker_commands(registrar, services));
  TRY(install_device_commands(registrar, services));
  return install_model_storage_commands(registrar, services);
}

void register_recording_settings_states(Services& services) {
  // One handle is held for the four reads below. The lambda refers to this local, so it must not
  // outlive the function.
  const auto store = services.store.get();
  auto read = [&store](std::string_view key) { return read_setting(store.get(), key); };

  // Here and in the three registrations below, the setting's own parser receives the optional text
  // and turns none into a usable value, so a state is registered even when nothing could be read.
  services.recording_privacy.set(std::make_shared<RecordingPrivacyState>(
      recording_privacy::flag_from_setting(read(recording_privacy::kSettingKey))));
  services.vocabulary.set(std::make_shared<VocabularyState>(
      transcription_vocabulary::terms_from_setting(read(transcription_vocabulary::kSettingKey))));
  services.language_guide.set(std::make_shared<TranscriptionLanguageGuideState>(
      transcription_language_guide::languages_from_setting(read(transcription_language_guide::kSettingKey))));
  services.download_source.set(std::make_shared<ModelDownloadSourceState>(
      model_download_source::source_from_setting(read(model_download_source::kSettingKey))));
}

}  // namespace corvalune::sidecar
