/*
 * Forks a child that mounts a small tmpfs over a folder in its own mount namespace and runs a
 * test's body there. The findings reach the parent as text through a pipe, and the child's exit
 * status says whether there were any. The parent drains the pipe, reaps the child and turns both
 * into test results.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvalune::testing {

namespace {

// The exit status for a mount that could not be made; it must differ from 0 and 1, which report
// the body's outcome.
constexpr int kCannotMount = 77;

}  // namespace

void Findings::fail(const std::string& what) {
  const std::string line = what + "\n";
  (void)!::write(fd_, line.data(), line.size());
  failed_ = true;
}

void on_a_small_disk(const std::filesystem::path& folder, int megabytes, const std::function<void(Findings&)>& body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Root needs only the mount namespace; another user gets one through a user namespace of its own.
    const bool own_namespace = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    if (!own_namespace || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kCannotMount);
    const std::string size = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("corvalune-test", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) _exit(kCannotMount);
    Findings findings(pipe_fds[1]);
    body(findings);
    // _exit does not flush stdio, so output the body left in buffers would be lost without this.
    std::fflush(nullptr);
    _exit(findings.failed() ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char chunk[512];
  // The end of the pipe comes once its write ends are closed, hence the parent closed its own copy
  // first. Draining before waitpid keeps a child with many findings from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(said, "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

void fill(const std::filesystem::path& folder) {
  std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
  if (!filler) return;
  const std::string block(64 * 1024, 'x');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
  }
  std::fclose(filler);
  // What stdio kept in its buffer, byte by byte, until not one more fits.
  filler = std::fopen((folder / "filler").c_str(), "ab");
  std::setvbuf(filler, nullptr, _IONBF, 0);
  while (std::fputc('x', filler) != EOF) {
  }
  std::fclose(filler);
}

}  // namespace corvalune::testing
