#pragma once
// The side files of a history import (agendas and the voice-profile store) go into the data folder
// only together with the store's rows. Before the store commits they are written into a private
// staging folder inside the data folder; after the commit they are moved into place, each with one
// rename, so no agenda or profile store is ever seen half-written; when the import fails, the
// staging folder is removed and the data folder is as it was.
//
// Agendas are only added (an existing name is never replaced); voice profiles are merged into this
// computer's store by voice_profile_merge.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::history_transfer {

class CaptureControl;

class SideFileStage {
 public:
  // Without a data folder nothing is staged or installed.
  explicit SideFileStage(std::optional<std::filesystem::path> data_dir);
  // Removes the staging folder with whatever is still in it.
  ~SideFileStage();
  SideFileStage(const SideFileStage&) = delete;
  SideFileStage& operator=(const SideFileStage&) = delete;

  // Before the commit: stages every agenda that may be added and the merged voice-profile store.
  // Agendas that do not qualify and profiles that cannot be merged are left out; only a failure to
  // write a staged file is an error (import_failed), which rolls the import back.
  Result<void, store::transfer::TransferError> prepare(const store::transfer::HistoryFileImport& imported);

  // After the commit: moves the staged agendas into the agendas folder, skipping names that exist
  // by then. The number added.
  std::uint64_t install_agendas();
  // After the commit: replaces this computer's voice-profile store with the merged one (merged
  // again when the store changed since it was staged), stopping the capture service around the
  // replacement when it runs. The number of profiles added.
  std::uint64_t install_voice_profiles(CaptureControl* capture);

 private:
  Result<std::filesystem::path, store::transfer::TransferError> staging_dir();
  Result<void, store::transfer::TransferError> stage_agenda(const store::transfer::ExportFile& file);
  Result<void, store::transfer::TransferError> stage_voice_profiles(const store::transfer::ExportFile& file);
  std::uint64_t replace_voice_profiles();

  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> staging_;
  std::vector<std::string> staged_agendas_;

  // The staged voice-profile store and what it was merged from.
  struct StagedProfiles {
    std::filesystem::path path;
    std::optional<std::string> merged_from;  // this computer's store at staging time
    std::vector<std::uint8_t> imported;
    std::uint64_t added = 0;
  };
  std::optional<StagedProfiles> profiles_;
};

}  // namespace corvalune::history_transfer
