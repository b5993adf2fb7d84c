/*
 * Finds out whether a finished search index can be opened by letting a child process try it first,
 * and renames the index folder when the child does not come through. probe_and_quarantine compares
 * the identity file, starts the child through run_probe and gives the reason it returns, if there
 * is one, to quarantine. Two outcomes are kept apart throughout: a reason text condemns the index,
 * while an error means the check or the move could not be completed and leaves the folder where it
 * is.
 */
#include "search/index/identity.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "platform/run_program.h"
#include "search/core/descriptor.h"

namespace corvalune::search::index {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(25);
// Names tried after the first one clashes: "-1" up to this suffix.
constexpr int kLastQuarantineSuffix = 999;

constexpr std::string_view kResourceLimitText =
    "Corvalune has reached a system resource limit. Quit and reopen Corvalune, then try again.";
constexpr std::string_view kNoUniqueQuarantineText =
    "could not allocate a unique search-index quarantine path";
constexpr std::string_view kNoParentText = "the search-index directory has no parent";

// The descriptor is part of the text, so an index finished under a different descriptor does not
// match and is neither probed nor moved.
std::string expected_identity() {
  std::string text = "ready\n";
  text.append(core::index_descriptor());
  return text;
}

// The child's end as the system describes it.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // sigabbrev_np omits the SIG prefix and returns null for a number it does not know. Signal 11
    // gives SEGV, so the text becomes "signal: 11 (SIGSEGV)".
    const char* name = ::sigabbrev_np(signal);
    std::string text =
        name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

// Runs the probe with the one flag within the limit: none when it exited trusted (0, or 78 for a problem
// it reported itself), else why its index is unsafe; an error when it could not be started, stopped or
// reaped.
Result<std::optional<std::string>> run_probe(const fs::path& executable, const ProbeOptions& options) {
  platform::ProgramRun run;
  run.program = executable;
  run.inherited = options.inherited;
  run.arguments = {std::string(kSearchIndexProbeFlag)};
  run.time_limit = options.time_limit;
  run.poll_interval = kPollInterval;
  const auto outcome = platform::run_program(run);
  if (!outcome) {
    const int error = outcome.error().value();
    // The process or the whole system is out of file descriptors. That says nothing about the
    // index, so it is an error and no quarantine follows.
    if (error == ENFILE || error == EMFILE) return fail(uncoded, std::string(kResourceLimitText));
    return fail(uncoded, "the isolated probe could not launch: " + base::errno_text(error));
  }
  switch (outcome->end) {
    case platform::ProgramEnd::exited:
      // With status 78 the child lived long enough to report the problem, so the index stays in
      // place. Status 1 or a signal falls through and becomes a reason to move it.
      if (outcome->exited_with(0) || outcome->exited_with(kSearchIndexProbeFailed)) return std::nullopt;
      return "the isolated probe terminated with " + describe_status(outcome->status);
    case platform::ProgramEnd::wait_failed: {
      const std::string query_error = base::errno_text(outcome->wait_error);
      // A child that could not be killed or reaped may still have the index open, so both cases
      // are errors and the folder is not moved. Once the child is gone, the unreadable status
      // counts against the index.
      if (outcome->kill_error != 0) {
        return fail(uncoded, fmt::format("inspect the SearchCore probe ({}) and terminate it ({})", query_error,
                                base::errno_text(outcome->kill_error)));
      }
      if (outcome->reap_error != 0)
        return fail(uncoded, "reap the unreadable SearchCore probe: " + base::errno_text(outcome->reap_error));
      return "the isolated probe status could not be read: " + query_error;
    }
    case platform::ProgramEnd::timed_out:
      if (outcome->kill_error != 0)
        return fail(uncoded, "terminate the timed-out SearchCore probe: " + base::errno_text(outcome->kill_error));
      if (outcome->reap_error != 0)
        return fail(uncoded, "reap the timed-out SearchCore probe: " + base::errno_text(outcome->reap_error));
      // The cast drops fractions: 60000 ms reads as 60 seconds, 1500 ms as 1.
      return fmt::format("the isolated probe exceeded {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count());
  }
  return std::nullopt;
}

enum class RenameOutcome { moved, target_exists, failed };

// Renames without ever replacing what is at `to`, an empty folder included.
RenameOutcome rename_no_replace(const fs::path& from, const fs::path& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return RenameOutcome::moved;
  error = errno;
  if (error == EEXIST) return RenameOutcome::target_exists;
  if (error != EINVAL) return RenameOutcome::failed;
  // A file system without the no-replace flag: look first, then rename.
  struct stat existing {};
  // lstat does not follow links, so even a dangling link makes the name count as taken.
  if (::lstat(to.c_str(), &existing) == 0) return RenameOutcome::target_exists;
  if (::rename(from.c_str(), to.c_str()) == 0) return RenameOutcome::moved;
  error = errno;
  // Something may appear at the target between the look and the rename. A folder with content then
  // gives one of these two errors, and the caller goes on to its next name.
  return error == EEXIST || error == ENOTEMPTY ? RenameOutcome::target_exists : RenameOutcome::failed;
}

// Moves the index folder aside under a name no other folder has.
Result<void> quarantine(const fs::path& index_dir, const std::string& reason) {
  std::error_code error;
  (void)fs::status(index_dir, error);
  if (error) return ok();  // gone already: nothing left to open
  // The probe may have taken its whole time limit, so the identity is compared again; a folder
  // that no longer matches is not the finished index that was probed.
  if (!identity_matches(index_dir)) return ok();
  if (index_dir.filename() != kIndexFolderName) {
    return fail(uncoded, "refuse to quarantine an unexpected search-index path: " + index_dir.string());
  }
  // The target stays in the same parent because a rename cannot cross file systems. An empty data
  // folder makes the index path just "search-index", which has no parent.
  const fs::path parent = index_dir.parent_path();
  if (parent.empty()) return fail(uncoded, std::string(kNoParentText));

  // At millisecond 1700000000000 in process 42 the first name is
  // search-index.quarantine-1700000000000-42, and after a clash the same name with -1 added.
  const std::string name =
      fmt::format("{}.quarantine-{}-{}", kIndexFolderName, base::clock().unix_millis(), ::getpid());
  for (int suffix = 0; suffix <= kLastQuarantineSuffix; ++suffix) {
    const fs::path target = parent / (suffix == 0 ? name : fmt::format("{}-{}", name, suffix));
    int rename_error = 0;
    switch (rename_no_replace(index_dir, target, rename_error)) {
      case RenameOutcome::moved:
        fmt::print(stderr, "[corvalune] {}; quarantined the rebuildable transcript search index at {}\n",
                   reason, target.string());
        return ok();
      case RenameOutcome::target_exists:
        continue;
      // Only a taken name is worth another try; other errors would most likely meet the next name
      // too, so the loop ends.
      case RenameOutcome::failed:
        return fail(uncoded, fmt::format("quarantine unsafe derived index at {}: {}", index_dir.string(),
                                base::errno_text(rename_error)));
    }
  }
  return fail(uncoded, std::string(kNoUniqueQuarantineText));
}

}  // namespace

bool identity_matches(const fs::path& index_dir) {
  const std::string expected = expected_identity();
  std::ifstream file(index_dir / kIdentityFileName, std::ios::binary);
  if (!file) return false;
  // One byte more than expected is enough to tell a longer file apart.
  std::string content(expected.size() + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Even a matching file is one byte shorter than the read asks for, which sets the end and fail
  // flags. Only bad therefore counts as an error, and gcount gives the real length.
  if (file.bad()) return false;
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content == expected;
}

Result<void> probe_and_quarantine(const fs::path& data_dir, const ProbeOptions& options) {
  const fs::path index_dir = data_dir / kIndexFolderName;
  // A missing or unfinished index is rebuilt by the worker anyway.
  if (!identity_matches(index_dir)) return ok();

  fs::path executable = options.executable;
  if (executable.empty()) {
    std::error_code error;
    // On Linux this link leads to the file of the running program, so the child starts from that
    // same file.
    executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(uncoded, "locate the SearchCore probe executable: " + error.message());
  }
  // An error from the probe returns here, before quarantine can touch the folder.
  const std::optional<std::string> unsafe = TRY(run_probe(executable, options));
  if (!unsafe) return ok();
  return quarantine(index_dir, *unsafe);
}

}  // namespace corvalune::search::index
