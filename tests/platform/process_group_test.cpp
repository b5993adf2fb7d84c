// The test helper that keeps a test's programs from outliving it: the program and what it started end
// with the group's owner, and when the test process itself dies.

#include "support/process_group.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait.h"

namespace corvalune::testing {
namespace {

// The state letter and process group of a process from /proc; none when it is gone.
std::optional<std::pair<char, pid_t>> state_of(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  if (!(rest >> state >> parent >> group)) return std::nullopt;
  return std::pair(state, group);
}

// Running, and not a zombie waiting for a parent that will never come (a container's first process may
// reap nobody).
bool alive(pid_t pid) {
  const auto state = state_of("/proc/" + std::to_string(pid) + "/stat");
  return state && state->first != 'Z';
}

// Whether any process of the group still runs.
bool group_alive(pid_t group) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const auto state = state_of(entry.path() / "stat");
    if (state && state->second == group && state->first != 'Z') return true;
  }
  return false;
}

// The program prints the process id of a grandchild that never ends by itself, then waits for it: only
// the group's end can end them.
const std::vector<std::string> kProgram = {"sh", "-c", "sleep infinity & echo $!; wait"};

pid_t read_pid(int fd) {
  std::string text;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(ProcessGroup, TheOwnersEndEndsTheProgramAndWhatItStarted) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  pid_t group = -1;
  pid_t grandchild = -1;
  {
    ProcessGroup started(kProgram, ends[1]);
    ::close(ends[1]);
    ASSERT_FALSE(started.error()) << *started.error();
    group = started.group();
    grandchild = read_pid(ends[0]);
    ::close(ends[0]);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), group);
    EXPECT_TRUE(alive(grandchild));
  }
  EXPECT_TRUE(eventually([&] { return !alive(grandchild) && !group_alive(group); }));
}

TEST(ProcessGroup, ATestProcessThatDiesLeavesNothingRunning) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // A process that plays the test: it starts the group, says the grandchild's id, and is killed as a
  // timed-out test is, with no destructor run.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ProcessGroup started(kProgram, ends[1]);
    ::close(ends[1]);
    if (started.error()) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(ends[1]);
  const pid_t grandchild = read_pid(ends[0]);
  ::close(ends[0]);
  ASSERT_GT(grandchild, 0);
  const pid_t group = ::getpgid(grandchild);
  EXPECT_NE(group, ::getpgrp());
  EXPECT_TRUE(alive(grandchild));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild) && !group_alive(group); }));
}

TEST(ProcessGroup, AProgramThatIsNotInstalledIsNamed) {
  ProcessGroup missing({"corvalune-no-such-program"});
  ASSERT_TRUE(missing.error());
  EXPECT_EQ(*missing.error(), "corvalune-no-such-program is not installed");
  EXPECT_EQ(missing.group(), -1);
}

}  // namespace
}  // namespace corvalune::testing
