#include "recording_privacy/debug_audio.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/thread.h"

namespace corvalune::recording_privacy::debug_audio {
namespace {

__extension__ typedef __int128 Nanos;  // wide enough for any file time and clock reading without overflow

std::string os_error(std::string_view action, const std::filesystem::path& folder, int error) {
  return fmt::format("{} {}: {}", action, folder.string(), base::errno_text(error));
}

// The listing of the opened folder; closing it closes the folder.
class FolderHandle {
 public:
  explicit FolderHandle(DIR* dir) : dir_(dir) {}
  ~FolderHandle() {
    if (dir_) closedir(dir_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  DIR* get() const { return dir_; }
  int fd() const { return dirfd(dir_); }

 private:
  DIR* dir_;
};

// Saved audio: the extension after the last dot is `wav` in any letter case, and that dot is not the
// name's first character (".wav" and "x.wave" do not qualify).
bool is_saved_audio_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  return extension.size() == 3 && base::ascii_lower(extension[0]) == 'w' &&
         base::ascii_lower(extension[1]) == 'a' && base::ascii_lower(extension[2]) == 'v';
}

void report(std::string_view error) {
  fmt::print(stderr, "[corvalune] debug-audio retention sweep failed: {}\n", error);
}

}  // namespace

Result<void> sweep_once(const std::filesystem::path& folder, std::chrono::seconds retention) {
  // 1. The folder exists and only its owner can reach it.
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) return fail(uncoded, os_error("create", folder, created.value()));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Removed again since it was created: nothing to sweep this time.
    if (errno == ENOENT) return ok();
    return fail(uncoded, os_error("open", folder, errno));
  }
  if (fchmod(fd, S_IRWXU) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(uncoded, os_error("restrict", folder, error));
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(uncoded, os_error("list", folder, error));
  }
  FolderHandle handle(dir);

  // 2. One time for the whole pass.
  const Nanos now = static_cast<Nanos>(base::clock().unix_millis()) * 1'000'000;

  // 3-5. Every qualifying entry in listing order; a listing error ends the listing like its end.
  while (const dirent* entry = readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_saved_audio_name(name)) continue;
    struct stat info {};
    if (fstatat(handle.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    const Nanos modified = static_cast<Nanos>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const Nanos age = now - modified;
    if (age < 0) continue;
    // Whole seconds of age: a file 86399.9 s old is not yet a day old.
    if (age / 1'000'000'000 < retention.count()) continue;
    if (unlinkat(handle.fd(), entry->d_name, 0) != 0) {
      return fail(uncoded, os_error("delete a file in", folder, errno));
    }
  }
  return ok();
}

void retention_sweep(const std::filesystem::path& folder, std::stop_token stop, SweepTiming timing) {
  for (;;) {
    if (auto pass = sweep_once(folder, timing.retention); !pass) report(pass.error().text());
    // The next pass is due one pause after this one ended, by the process clock.
    if (!base::sleep_until(stop, base::clock().monotonic_now() + timing.interval)) return;
  }
}

RetentionSweeper::RetentionSweeper(std::filesystem::path folder, SweepTiming timing)
    : thread_("debug-audio", [folder = std::move(folder), timing](std::stop_token stop) {
        retention_sweep(folder, std::move(stop), timing);
      }) {}

void RetentionSweeper::stop() {
  thread_.request_stop();
  thread_.join();
}

std::unique_ptr<RetentionSweeper> start_retention_sweep(std::filesystem::path folder, SweepTiming timing) {
  try {
    return std::make_unique<RetentionSweeper>(std::move(folder), timing);
  } catch (const std::system_error& error) {
    report(error.what());
    return nullptr;
  }
}

}  // namespace corvalune::recording_privacy::debug_audio
