/*
 * Appends failure records to a size-limited log, one JSON object per line, and moves a full log
 * aside before writing on. A record passes from append_failure through append_to, which builds and
 * measures it under a process-wide lock, to append_locked, which does the file work. That lock
 * must be held across the size check, the rotation and the write, since two writers in between
 * could both rotate and lose a file.
 */
#include "local_failure_log/local_failure_log.h"

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_config/version.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/with_context.h"
#include "base/write_all.h"

namespace corvalune::local_failure_log {
namespace {

// One lock for every writer of the log in this process.
base::Guarded<int>& diagnostic_lock() {
  // The guarded int carries no information; the lock is what matters. As a function-local static
  // it is built on first use, which C++ makes safe across threads.
  static base::Guarded<int> lock(0, std::string(kLockPoisonedText));
  return lock;
}

// Reads errno, so it has to be called directly after the failing call, before anything else can
// overwrite the value.
std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, base::errno_text(errno)); }

Result<void> append_locked(const std::filesystem::path& folder, const std::string& line) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(uncoded, "create the diagnostics folder: " + error.message());

  const std::filesystem::path latest = folder / kLatestFile;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of the log is refused here as not
  // regular. A missing file (ENOENT) is the normal first write and falls through to the open.
  if (::lstat(latest.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return fail(uncoded, std::string(kNotRegularText));
    // The line already includes its line end. With 262000 bytes in the file, a line of 144 brings
    // it to exactly 262144 and is appended, while one of 145 rotates first.
    if (static_cast<std::size_t>(info.st_size) + line.size() > kRecordLimit) {
      const std::filesystem::path previous = folder / kPreviousFile;
      // A missing previous log is no error, as on the first rotation.
      if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(uncoded, os_error("remove the previous log"));
      if (::rename(latest.c_str(), previous.c_str()) != 0) return fail(uncoded, os_error("rotate the failure log"));
    }
  } else if (errno != ENOENT) {
    return fail(uncoded, os_error("inspect the failure log"));
  }

  // O_NOFOLLOW covers a link that appears after the lstat; open then fails with ELOOP, which gets
  // the same message as above.
  const int fd = ::open(latest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(uncoded, std::string(kNotRegularText));
    return fail(uncoded, os_error("open the failure log"));
  }
  int changed = 0;
  do {
    // The mode given to open applies only to a file it creates, so an existing log with wider
    // permissions is narrowed here, before the record is written.
    changed = ::fchmod(fd, 0600);
  } while (changed != 0 && errno == EINTR);
  Result<void> result = changed == 0 ? base::with_context(base::write_all(fd, line), "write the failure log") : fail(uncoded, os_error("restrict the failure log"));
  ::close(fd);
  return result;
}

}  // namespace

std::string record_line(const nlohmann::ordered_json& event) {
  nlohmann::ordered_json record;
  record["appVersion"] = app_config::version_text();
  record["event"] = event;
  record["schema"] = 1;
  record["timestampUnixMs"] = base::clock().unix_millis();
  // The compact form escapes line breaks inside strings, which keeps a record on one line. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> append_to(const std::filesystem::path& data_dir, const nlohmann::ordered_json& event) {
  const std::filesystem::path folder = data_dir / "diagnostics";
  auto written = diagnostic_lock().with_locked([&](int&) -> Result<void> {
    // Building the record inside the lock makes the lines follow the order in which their
    // timestamps were read.
    std::string line = record_line(event);
    if (line.size() >= kRecordLimit) return fail(uncoded, std::string(kRecordTooLargeText));
    line += '\n';
    return append_locked(folder, line);
  });
  return written;
}

void append_failure(const base::DataFolder& data_folder, const nlohmann::ordered_json& event) {
  // The lambda brings the unknown folder and a failed write together in one result, so both are
  // reported by the same print.
  Result<void> appended = [&]() -> Result<void> {
    if (data_folder.path.empty()) return fail(uncoded, std::string(base::kDataFolderNotKnownText));
    return append_to(data_folder.path, event);
  }();
  if (!appended) {
    fmt::print(stderr, "[corvalune] local failure diagnostic could not be written: {}\n",
               appended.error().text());
  }
}

}  // namespace corvalune::local_failure_log
