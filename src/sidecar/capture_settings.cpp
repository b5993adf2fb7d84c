/*
 * Answers the commands that read and change four capture settings, and restores those settings at
 * start-up. register_capture_settings_states turns each stored text into a state object and gives
 * it to the application, where the handlers look it up by type on each call. A reading command
 * needs the state alone; a changing one takes its argument, then the state, then the store, which
 * it hands to the state. Both kinds build their JSON with the same reply function, so a change is
 * answered in the same shape as a read.
 */
#include "sidecar/capture_settings.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/command_args.h"
#include "lib/command_dispatch.h"
#include "model_download_source/model_download_source.h"
#include "recording_privacy/recording_privacy.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "transcription_language_guide/language_guide.h"
#include "transcription_vocabulary/vocabulary.h"

namespace corvalune::sidecar {
namespace {

using lib::App;
using lib::Args;
using lib::CommandCall;
using lib::CommandValue;
using lib::require_state;
using model_download_source::ModelDownloadSourceState;
using nlohmann::json;
using nlohmann::ordered_json;
using recording_privacy::RecordingPrivacyState;
using transcription_language_guide::TranscriptionLanguageGuideState;
using transcription_vocabulary::VocabularyState;

// --- Replies ---

CommandValue privacy_reply(bool save_troubleshooting_audio) {
  ordered_json reply;
  reply["saveTroubleshootingAudio"] = save_troubleshooting_audio;
  return {reply.dump()};
}

CommandValue vocabulary_reply(const transcription_vocabulary::VocabularySnapshot& snapshot) {
  // ordered_json writes keys in the order they are inserted. Plain nlohmann::json would sort them
  // by name and put "supported" before "terms".
  ordered_json reply;
  reply["terms"] = snapshot.terms;
  reply["supported"] = snapshot.supported;
  return {reply.dump()};
}

CommandValue language_guide_reply(const transcription_language_guide::LanguageGuideSnapshot& snapshot) {
  ordered_json reply;
  reply["languages"] = snapshot.languages;
  reply["supported"] = snapshot.supported;
  // Made an array from the outset: a default-constructed value is null, so an empty option list
  // would be written as null instead of [].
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
  // A constant in the reply, whichever source is selected.
  reply["chinaMirrorAvailable"] = true;
  return {reply.dump()};
}

// --- Commands ---

Result<CommandValue> recording_privacy_command(App& app, const CommandCall& call) {
  auto state = TRY(require_state<RecordingPrivacyState>(app, call, "state"));
  return privacy_reply(TRY(state->save_troubleshooting_audio()));
}

Result<CommandValue> set_save_troubleshooting_audio_command(App& app, const CommandCall& call) {
  // The argument is checked before any state is looked up, so a malformed call is refused for its
  // argument even when the state or the store is not there yet. Nothing has been changed at that
  // point.
  const bool enabled = TRY(Args(call).boolean("enabled"));
  auto state = TRY(require_state<RecordingPrivacyState>(app, call, "state"));
  auto store = TRY(require_state<store::StoreHandle>(app, call, "store"));
  // The reply carries the value that the state hands back, not the argument. If the change fails,
  // TRY returns its error and no reply is built.
  return privacy_reply(TRY(state->set_save_troubleshooting_audio(*store, enabled)));
}

Result<CommandValue> transcription_vocabulary_command(App& app, const CommandCall& call) {
  auto state = TRY(require_state<VocabularyState>(app, call, "state"));
  // Answered from the state held in memory. The store is not asked for here, so this works even
  // when the application has none.
  return vocabulary_reply(TRY(state->snapshot()));
}

Result<CommandValue> set_transcription_vocabulary_command(App& app, const CommandCall& call) {
  const auto terms = TRY(Args(call).string_list("terms"));
  auto state = TRY(require_state<VocabularyState>(app, call, "state"));
  auto store = TRY(require_state<store::StoreHandle>(app, call, "store"));
  // The list goes to the state as the caller sent it; any tidying or refusal of terms is up to
  // set_terms, and the reply shows the snapshot that it returns.
  return vocabulary_reply(TRY(state->set_terms(*store, terms)));
}

Result<CommandValue> transcription_language_guide_command(App& app, const CommandCall& call) {
  auto state = TRY(require_state<TranscriptionLanguageGuideState>(app, call, "state"));
  return language_guide_reply(TRY(state->snapshot()));
}

Result<CommandValue> set_transcription_language_guide_command(App& app, const CommandCall& call) {
  const auto languages = TRY(Args(call).string_list("languages"));
  auto state = TRY(require_state<TranscriptionLanguageGuideState>(app, call, "state"));
  auto store = TRY(require_state<store::StoreHandle>(app, call, "store"));
  // The snapshot returned by the change also carries the options and the supported flag, so the
  // caller gets the full guide back without a second command.
  return language_guide_reply(TRY(state->set_languages(*store, languages)));
}

Result<CommandValue> model_download_source_command(App& app, const CommandCall& call) {
  auto state = TRY(require_state<ModelDownloadSourceState>(app, call, "state"));
  return download_source_reply(TRY(state->source()));
}

Result<CommandValue> set_model_download_source_command(App& app, const CommandCall& call) {
  const std::string text = TRY(Args(call).string("source"));
  // The argument can be a proper string and still name no known source. That case is reported as
  // an argument error too, so for a call named set_model_download_source the text begins "invalid
  // args `source` for command `set_model_download_source`:" and ends with the parser's reason.
  auto requested = model_download_source::parse_source(text);
  if (!requested) {
    return fail(fmt::format("invalid args `source` for command `{}`: {}", call.name, requested.error()));
  }
  auto state = TRY(require_state<ModelDownloadSourceState>(app, call, "state"));
  auto store = TRY(require_state<store::StoreHandle>(app, call, "store"));
  // Still to come with the recording state and the search model manager: refusing the switch while
  // listening or finalizing, during voice enrolment, or while a model download runs.
  const auto change = TRY(state->set_source(*store, *requested));
  // Still to come with the capture service: a saved change sets its audio and models up again
  // (restart_audio_setup) so that it downloads from the new address; a failure there is only logged.
  (void)change.saved;
  return download_source_reply(change.source);
}

// --- Start-up ---

// The stored text of `key`; none when there is no row, no usable store or the read failed.
std::optional<std::string> read_setting(store::StoreHandle* store, std::string_view key) {
  if (!store || !store->is_open()) return std::nullopt;
  // Two layers are folded into one here: the test asks whether the read succeeded, and the value
  // inside is itself optional, so a missing row passes through as none. A failed read therefore
  // looks the same to the caller as a setting that was never saved.
  auto value = store::load_setting(*store, key);
  return value ? std::move(*value) : std::nullopt;
}

}  // namespace

Result<void> install_capture_settings_commands(lib::Dispatcher& dispatcher) {
  // Each TRY returns at the first handler that is refused, leaving the later ones unset. The names
  // are what callers send, so renaming one here breaks its callers.
  TRY(dispatcher.set_handler("recording_privacy", recording_privacy_command));
  TRY(dispatcher.set_handler("set_save_troubleshooting_audio", set_save_troubleshooting_audio_command));
  TRY(dispatcher.set_handler("transcription_vocabulary", transcription_vocabulary_command));
  TRY(dispatcher.set_handler("set_transcription_vocabulary", set_transcription_vocabulary_command));
  TRY(dispatcher.set_handler("transcription_language_guide", transcription_language_guide_command));
  TRY(dispatcher.set_handler("set_transcription_language_guide", set_transcription_language_guide_command));
  TRY(dispatcher.set_handler("model_download_source", model_download_source_command));
  TRY(dispatcher.set_handler("set_model_download_source", set_model_download_source_command));
  return ok();
}

void register_capture_settings_states(lib::App& app) {
  // The store has to be with the application before this runs. Otherwise every read gives none,
  // and the states start from whatever their parsers make of a missing text, even if the database
  // holds saved values.
  const auto store = app.try_state<store::StoreHandle>();
  auto read = [&store](std::string_view key) { return read_setting(store.get(), key); };

  // All four states are made whether or not a stored text was found, since the commands above
  // refuse a call whose state is missing.
  app.manage(std::make_shared<RecordingPrivacyState>(
      recording_privacy::flag_from_setting(read(recording_privacy::kSettingKey))));
  app.manage(std::make_shared<VocabularyState>(
      transcription_vocabulary::terms_from_setting(read(transcription_vocabulary::kSettingKey))));
  app.manage(std::make_shared<TranscriptionLanguageGuideState>(
      transcription_language_guide::languages_from_setting(read(transcription_language_guide::kSettingKey))));
  app.manage(std::make_shared<ModelDownloadSourceState>(
      model_download_source::source_from_setting(read(model_download_source::kSettingKey))));
}

}  // namespace corvalune::sidecar
