/*
 * Lists the model folders with their sizes and deletes the ones that the current configuration
 * does not use. The listing and the removals share the same tests for what is in use, but a
 * removal asks again under the removal lock, since the listing a page shows may be out of date.
 * The pipeline change takes the same lock, so a model is not deleted while the mode is being
 * switched. Paths come from the folders in the capture state, and deletion is given the data
 * directory's models folder as its root.
 */
#include "sidecar/recording_settings/model_storage_commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/args.h"
#include "language_model/bridge.h"
#include "model_storage/model_storage.h"
#include "sidecar/command_services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {
namespace {

namespace fs = std::filesystem;
using command::CommandCall;
using command::CommandValue;
using model_storage::StorageFolder;

// Only the built-in model pins the language-model folder; without a bridge nothing selected it.
bool built_in_model_selected(Services& services) {
  auto bridge = services.language_model.get();
  return bridge && bridge->provider() == language_model::LocalProvider::built_in;
}

// The transcription model folder kind that the current mode leaves unused; none while a change is
// pending or the machine cannot switch.
std::optional<std::string_view> unused_transcription_kind(const CaptureStateRecord& s) {
  // In light mode the full model is unused. In full mode the light one is named only if the
  // machine can switch, so full mode on a machine that cannot switch gives none.
  if (s.transcription_pipeline_pending) return std::nullopt;
  if (s.transcription_pipeline == TranscriptionPipeline::nemotron_light) return model_storage::kFullKind;
  if (s.transcription_pipeline == TranscriptionPipeline::full && s.transcription_pipeline_switchable)
    return model_storage::kLightKind;
  return std::nullopt;
}

// Where removals may delete: the models folder of the data directory, whatever the service reported.
Result<fs::path> models_root(const base::DataFolder& data_folder) {
  if (data_folder.path.empty()) return fail(uncoded, std::string(base::kDataFolderNotKnownText));
  return data_folder.path / "models";
}

// Replies with the folders, one common folder if there is one, and a removable mark for each
// entry. Nothing is changed on disk, and the removal lock is not taken.
Result<CommandValue> model_storage_command(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  const auto snapshot = state->snapshot();
  // A copy, because the search model's folder may be added to it below.
  std::vector<StorageFolder> folders = snapshot.storage_folders;
  nlohmann::ordered_json reply;
  // With no folders in the state the reply is an empty list, and the search model is not added
  // either.
  if (folders.empty()) {
    reply["folders"] = nlohmann::ordered_json::array();
    reply["folder"] = nullptr;
    reply["binary_units"] = false;
    return CommandValue{reply.dump()};
  }
  const std::optional<fs::path> data_dir =
      services.data_folder.path.empty() ? std::nullopt : std::optional<fs::path>(services.data_folder.path);
  // The search model lives at a fixed place in the data folder. It is added only if no entry
  // already has that path, so it is not counted twice.
  if (data_dir) {
    const fs::path search_model = *data_dir / "search-model";
    if (std::ranges::none_of(folders,
                             [&](const StorageFolder& f) { return f.path == search_model.string(); }))
      folders.push_back({std::string(model_storage::kSearchModelKind), search_model.string()});
  }
  // True only when the data folder is known and the whole list lies inside it; a single folder
  // elsewhere makes it false.
  const bool all_inside = data_dir && std::ranges::all_of(folders, [&](const StorageFolder& f) {
                            return model_storage::is_inside(f.path, *data_dir);
                          });

  // Collects the paths that may be offered for removal: the unused transcription model, and the
  // built-in language model when another provider is selected. A kind without a removable folder
  // adds nothing.
  std::vector<fs::path> removable;
  if (auto kind = unused_transcription_kind(snapshot)) {
    if (auto path = model_storage::removable_folder(folders, *kind)) removable.push_back(*path);
  }
  if (!built_in_model_selected(services)) {
    if (auto path = model_storage::removable_folder(folders, model_storage::kLanguageModelKind))
      removable.push_back(*path);
  }

  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& usage : model_storage::measure_folders(folders)) {
    nlohmann::ordered_json entry;
    entry["kind"] = usage.kind;
    entry["path"] = usage.path;
    entry["bytes"] = usage.bytes;
    // An empty folder is not offered, as there is nothing to free: an unused model with 0 bytes is
    // listed with removable set to false.
    entry["removable"] = usage.bytes > 0 && std::ranges::any_of(removable, [&](const fs::path& path) {
                           return model_storage::same_path(path, usage.path);
                         });
    listed.push_back(std::move(entry));
  }
  reply["folders"] = std::move(listed);
  // The page gets the data folder as the one common place, or null when the folders are spread
  // out.
  reply["folder"] = all_inside ? nlohmann::ordered_json(data_dir->string()) : nullptr;
  reply["binary_units"] = false;
  return CommandValue{reply.dump()};
}

Result<void> remove_logged(const Services& services, const fs::path& path, std::string_view log_prefix,
                           std::string_view failure) {
  // An unknown models folder and a failed deletion take the same way out: the detail goes to
  // stderr, and the caller gets only the general sentence.
  auto root = models_root(services.data_folder);
  auto removed = root ? model_storage::remove_folder(path, *root) : Result<void>(fail(root.error()));
  if (!removed) {
    fmt::print(stderr, "[corvalune] {}{}\n", log_prefix, removed.error().text());
    return fail(uncoded, std::string(failure));
  }
  return ok();
}

Result<CommandValue> remove_transcription_model(Services& services, const CommandCall& call) {
  const std::string kind = TRY(command::Args(call).string("kind"));
  auto state = TRY(require_state(services, call));
  // Other kinds stop here, so this command cannot be used to remove the language model or the
  // search model.
  if (kind != model_storage::kFullKind && kind != model_storage::kLightKind)
    return fail(uncoded, std::string(model_storage_text::kTranscriptionRemovalFailed));
  const auto path = model_storage::removable_folder(state->snapshot().storage_folders, kind);
  if (!path) return fail(uncoded, std::string(model_storage_text::kTranscriptionRemovalFailed));

  // Waits for the lock, unlike the pipeline change, which gives up at once. When the lock is
  // obtained a switch may have just ended, so the mode is compared afresh; a pending change yields
  // none, which never equals the requested kind and is refused.
  std::lock_guard removal(model_storage::removal_lock());
  // Read again under the lock: a mode change between the first look and now is honoured.
  if (unused_transcription_kind(state->snapshot()) != std::optional<std::string_view>(kind))
    return fail(uncoded, std::string(model_storage_text::kSwitchModeFirst));
  TRY(remove_logged(services, *path,
                    "could not remove a transcription model: ", model_storage_text::kTranscriptionRemovalFailed));
  return CommandValue{};
}

Result<CommandValue> remove_language_model(Services& services, const CommandCall& call) {
  auto state = TRY(require_state(services, call));
  const auto path =
      model_storage::removable_folder(state->snapshot().storage_folders, model_storage::kLanguageModelKind);
  if (!path) return fail(uncoded, std::string(model_storage_text::kLanguageRemovalFailed));

  std::lock_guard removal(model_storage::removal_lock());
  // Asked only once the lock is held, so the answer is not one from before a wait for another
  // removal or a pipeline change.
  if (built_in_model_selected(services)) return fail(uncoded, std::string(model_storage_text::kChooseOtherProvider));
  TRY(remove_logged(services, *path, "could not remove the built-in model: ", model_storage_text::kLanguageRemovalFailed));
  return CommandValue{};
}

}  // namespace

// The handlers are local to this file, so this is the way they become callable.
Result<void> install_model_storage_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {
                              {"model_storage", model_storage_command},
                              {"remove_transcription_model", remove_transcription_model},
                              {"remove_language_model", remove_language_model},
                          });
}

}  // namespace corvalune::sidecar
