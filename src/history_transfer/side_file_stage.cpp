/*
 * Carries an import's agendas and voice profiles across the store's commit in two phases. prepare
 * runs before the commit and writes finished files into a staging folder; the two install calls
 * run after it and move them into place. The phases share the list of staged agenda names and the
 * record of the staged profiles, and an install call with nothing recorded returns 0 at once. An
 * error in prepare can still stop the import, whereas the install calls only leave items out of
 * their counts. The destructor clears away what was not moved.
 */
#include "history_transfer/side_file_stage.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fcntl.h>  // AT_FDCWD
#include <fmt/format.h>
#include <stdio.h>   // renameat2
#include <stdlib.h>  // mkdtemp
#include <unistd.h>

#include "agenda/agenda_paths.h"
#include "base/bytes.h"
#include "history_transfer/file_io.h"
#include "history_transfer/history_file/store_writer.h"
#include "history_transfer/services.h"
#include "history_transfer/voice_profile_merge.h"
#include "voice_profiles/voice_profile_paths.h"

namespace corvalune::history_transfer {
namespace {

namespace fs = std::filesystem;

void log_not_merged(std::string_view cause) {
  fmt::print(stderr, "[corvalune] imported voice profiles were not merged: {}\n", cause);
}

void log_not_saved(std::string_view cause) {
  fmt::print(stderr, "[corvalune] imported voice profiles were not saved: {}\n", cause);
}

// This computer's voice-profile store: none when there is no file. A file that exists but cannot
// be read is an error, never "no store": merging into nothing would replace the profiles it holds.
Result<std::optional<std::string>> read_current_profiles(const fs::path& path) {
  std::error_code error;
  // The link itself is examined, so a dangling link counts as an existing store and fails at the
  // read below instead of passing for "no store".
  const auto status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(uncoded, error.message());
  if (!fs::exists(status)) return std::optional<std::string>();
  auto content = read_bounded(path, std::numeric_limits<std::uintmax_t>::max(), Links::follow);
  if (!content) return fail(uncoded, "this computer's voice profile store cannot be read");
  return std::optional<std::string>(std::string(content->begin(), content->end()));
}

// Moves `from` to `to` unless something exists at `to`; true when moved.
bool move_unless_taken(const fs::path& from, const fs::path& to) {
  // The kernel checks the name and moves the file in one step, so a file that appears at the last
  // moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails just the same on a taken name.
  return ::link(from.c_str(), to.c_str()) == 0;
}

}  // namespace

SideFileStage::SideFileStage(std::optional<fs::path> data_dir) : data_dir_(std::move(data_dir)) {}

SideFileStage::~SideFileStage() {
  if (!staging_) return;
  std::error_code ignored;
  fs::remove_all(*staging_, ignored);
}

// Creates the folder on first need, so an import with nothing to stage leaves no trace. It sits
// inside the data folder because a rename cannot cross file systems. The data folder must be set,
// which prepare checks.
Result<fs::path, store::transfer::TransferError> SideFileStage::staging_dir() {
  if (staging_) return *staging_;
  std::string pattern = (*data_dir_ / ".history-import-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return fail(store::transfer::import_failed(
        fmt::format("create a staging folder: {}", base::errno_text(errno))));
  }
  // mkdtemp has replaced the X's in place, so the pattern now holds the real folder name.
  staging_ = fs::path(pattern);
  return *staging_;
}

Result<void, store::transfer::TransferError> SideFileStage::prepare(
    const store::transfer::HistoryFileImport& imported) {
  // Nothing gets recorded on this path, so the install calls return before they use the missing
  // folder.
  if (!data_dir_) return ok();
  bool profiles_seen = false;
  for (const auto& file : imported.files) {
    if (file.kind == store::transfer::kAgendaKind) {
      TRY(stage_agenda(file));
    } else if (!profiles_seen && file.kind == store::transfer::kVoiceProfilesKind &&
               file.name == store::transfer::kVoiceProfilesName) {
      // Set before staging, so when the first profile store cannot be merged, a second one in the
      // same file is not tried instead.
      profiles_seen = true;
      TRY(stage_voice_profiles(file));
    }
  }
  return ok();
}

Result<void, store::transfer::TransferError> SideFileStage::stage_agenda(const store::transfer::ExportFile& file) {
  // The name comes from the imported file and becomes part of paths below, so it is checked first.
  // An unsuitable agenda is skipped without failing the import.
  if (!agenda::is_agenda_file_name(file.name) || file.too_large ||
      file.content.size() > agenda::kMaxAgendaBytes) {
    return ok();
  }
  std::error_code error;
  // This only spares needless staging; install_agendas decides again when it moves the file.
  if (fs::exists(fs::symlink_status(agenda::directory_path(*data_dir_) / file.name, error))) return ok();
  const fs::path staged = TRY(staging_dir()) / file.name;
  if (auto written = write_new_file(staged, file.content, 0666); !written) {
    // The same name twice in one file: the first one counts.
    if (fs::exists(fs::symlink_status(staged, error))) return ok();
    return fail(store::transfer::import_failed(
        fmt::format("stage agenda {}: {}", file.name, written.error().text())));
  }
  // Recorded only after a complete write, so the install step finds a finished file for each name,
  // and a repeated name is listed once.
  staged_agendas_.push_back(file.name);
  return ok();
}

Result<void, store::transfer::TransferError> SideFileStage::stage_voice_profiles(
    const store::transfer::ExportFile& file) {
  if (file.too_large) {
    log_not_merged("the voice profile store is too large");
    return ok();
  }
  auto current = read_current_profiles(voice_profiles::store_path(*data_dir_));
  if (!current) {
    log_not_merged(current.error().text());
    return ok();
  }
  auto merged = merge_voice_profile_store(*current, file.content);
  if (!merged) {
    log_not_merged(merged.error().text());
    return ok();
  }
  // With nothing staged, install_voice_profiles returns early and the capture service is not
  // interrupted for an unchanged store.
  if (merged->added == 0) return ok();
  const fs::path staged = TRY(staging_dir()) / store::transfer::kVoiceProfilesName;
  if (auto written = write_new_file(staged, base::byte_span(merged->text), 0600); !written) {
    return fail(store::transfer::import_failed("stage voice profiles: " + written.error().text()));
  }
  // Both inputs of the merge are kept, so it can be repeated if this computer's store changes
  // before the install.
  profiles_ = StagedProfiles{staged, std::move(*current), file.content, merged->added};
  return ok();
}

std::uint64_t SideFileStage::install_agendas() {
  if (staged_agendas_.empty()) return 0;
  const fs::path directory = agenda::directory_path(*data_dir_);
  std::error_code error;
  fs::create_directories(directory, error);
  // The rows are committed by now, so this lowers the count to zero instead of failing the import.
  if (error) return 0;
  std::uint64_t added = 0;
  for (const auto& name : staged_agendas_) {
    if (move_unless_taken(*staging_ / name, directory / name)) ++added;
  }
  return added;
}

std::uint64_t SideFileStage::install_voice_profiles(CaptureControl* capture) {
  if (!profiles_) return 0;
  // The capture service reads the store when it starts, so it is not running while it changes.
  const bool running = capture && capture->service_running();
  // The state was read before the stop, so only a service that was running is started again, and
  // that happens even when the replacement fails.
  if (running) capture->stop_service();
  const std::uint64_t added = replace_voice_profiles();
  if (running) capture->restart_service();
  return added;
}

std::uint64_t SideFileStage::replace_voice_profiles() {
  const fs::path target = voice_profiles::store_path(*data_dir_);
  // Read again because the store may have changed since staging. "No store" and a text compare as
  // different, so a store created in between is merged into, not overwritten.
  auto current = read_current_profiles(target);
  if (!current) {
    log_not_merged(current.error().text());
    return 0;
  }
  std::uint64_t added = profiles_->added;
  // The store changed since it was staged: merge again into what it holds now.
  if (*current != profiles_->merged_from) {
    auto merged = merge_voice_profile_store(*current, profiles_->imported);
    if (!merged) {
      log_not_merged(merged.error().text());
      return 0;
    }
    // The store may have gained the same profiles meanwhile: if two were staged and both are there
    // now, nothing is added and the store stays untouched.
    if (merged->added == 0) return 0;
    std::error_code ignored;
    // The earlier staged file still holds this name, and the new merge is written as a new file.
    fs::remove(profiles_->path, ignored);
    if (auto written = write_new_file(profiles_->path, base::byte_span(merged->text), 0600); !written) {
      log_not_saved(written.error().text());
      return 0;
    }
    added = merged->added;
  }
  std::error_code error;
  // The rename swaps the whole file in one step, so a reader finds either the old store or the
  // merged one.
  fs::rename(profiles_->path, target, error);
  if (error) {
    log_not_saved(error.message());
    return 0;
  }
  return added;
}

}  // namespace corvalune::history_transfer
