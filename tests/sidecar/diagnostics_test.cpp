// What is kept when the capture service fails: its stderr tail, the exit log, the status wording.

#include "sidecar/diagnostics.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;

// Feeds `bytes` through a pipe to the tail reader; true when the writer could write everything (a reader
// that stopped draining would leave it blocked or broken).
bool feed_tail(const std::string& bytes, sidecar::StderrTail& tail) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  // The reader needs its own thread: input larger than the pipe's buffer would leave the write
  // loop below waiting for someone to read.
  std::thread reader([&] { sidecar::read_stderr_tail(ends[0], tail); });
  std::size_t written = 0;
  // A write may accept only part of what is left, so the loop goes on from where the last one
  // stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(ends[1], bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(ends[1]);
  // The reader sees the end of input only once the write end is closed, so the join comes after
  // that; once joined, the caller can take the tail without a race.
  reader.join();
  return written == bytes.size();
}

TEST(StderrTail, KeepsTheLast200Lines) {
  sidecar::StderrTail tail;
  std::string bytes;
  for (int i = 1; i <= 250; ++i) bytes += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  bytes += "\nlast without a line feed";
  ASSERT_TRUE(feed_tail(bytes, tail));
  const auto lines = tail.take();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 53");
  EXPECT_EQ(lines[197], "line 250");
  EXPECT_EQ(lines[198], "");  // empty lines count
  EXPECT_EQ(lines.back(), "last without a line feed");
  EXPECT_TRUE(tail.take().empty());
}

TEST(StderrTail, StopsCollectingAtALineThatIsNotUtf8ButKeepsDraining) {
  sidecar::StderrTail tail;
  // The byte 0xFF cannot occur in UTF-8. Its whole line is dropped, and so is "after", although
  // that line is valid.
  std::string bytes = "before\nbroken \xFF byte\nafter\n";
  bytes += std::string(1 << 20, 'x');  // more than a pipe holds: the service must never block on it
  ASSERT_TRUE(feed_tail(bytes, tail));
  EXPECT_EQ(tail.take(), (std::vector<std::string>{"before"}));
}

TEST(DiagnosticsLog, ContentAndReplacement) {
  TempDir temp;
  const auto path = temp / "diagnostics" / "capture-service-latest.log";
  sidecar::write_diagnostics_log(path, 2s + 5ms, std::nullopt, {});
  EXPECT_EQ(read_file(path),
            "capture service exited after 2.005s\nstatus: not available\nstderr: no output captured\n");

  // The time is cut to milliseconds, not rounded: 61.250999 s gives 61.250. Nothing of the first
  // report remains, and the empty stderr line is written as an empty line.
  sidecar::write_diagnostics_log(path, 61s + 250ms + 999us, "exit status: 1", {"loading models", ""});
  EXPECT_EQ(read_file(path),
            "capture service exited after 61.250s\nstatus: exit status: 1\nstderr tail:\nloading models\n\n");

  sidecar::write_diagnostics_log(std::nullopt, 1s, std::nullopt, {});  // no data folder: nothing, no failure
}

TEST(DiagnosticsLog, AFolderThatCannotBeMadeIsReported) {
  TempDir temp;
  // The temporary stream is closed at the end of this statement, so a plain file already holds the
  // folder's name when the log is written.
  std::ofstream(temp / "diagnostics") << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  sidecar::write_diagnostics_log(temp / "diagnostics" / "capture-service-latest.log", 1s, std::nullopt, {});
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "[corvalune] create capture-service diagnostics directory: "));
}

TEST(DiagnosticsLog, AFullDiskIsReported) {
  ::testing::internal::CaptureStderr();
  // On Linux this device opens normally and fails writes with ENOSPC, so the error comes from
  // writing and not from creating the folder.
  sidecar::write_diagnostics_log("/dev/full", 1s, std::nullopt, {"loading models"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvalune] write capture-service diagnostics: No space left on device\n");
}

TEST(ExitStatus, Wording) {
  // Each status comes from a real child through waitpid. The body must end the process: if it
  // returned, the child would run on through the test as a second copy.
  auto status_of = [](auto&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) body();
    int status = 0;
    ::waitpid(pid, &status, 0);
    return sidecar::format_exit_status(status);
  };
  // _exit leaves without flushing the stdio buffers copied from the parent, so no test output
  // appears twice.
  EXPECT_EQ(status_of([] { ::_exit(1); }), "exit status: 1");
  EXPECT_EQ(status_of([] { ::_exit(0); }), "exit status: 0");
  EXPECT_EQ(status_of([] {
              ::signal(SIGKILL, SIG_DFL);
              ::raise(SIGKILL);
            }),
            "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace corvalune::testing
