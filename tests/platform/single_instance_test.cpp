#include "platform/single_instance.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace corvalune::platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// What the first instance heard, filled on its listener thread.
class Launches {
 public:
  SingleInstance::LaunchHandler handler() {
    return [this](Args args) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(args));
      changed_.notify_all();
    };
  }
  // Waits until `count` launches have arrived (or the deadline passes) and returns them.
  std::vector<Args> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Args> received_;
};

// Runs the peer executable (a real second process) and returns its exit code.
std::optional<int> run_peer(const std::vector<std::string>& arguments) {
  std::vector<std::string> storage = {CORVALUNE_SINGLE_INSTANCE_PEER};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

int connect_raw(const std::filesystem::path& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Launches launches_;
};

TEST_F(SingleInstanceTest, SecondProcessForwardsTheDeepLinkAndExits) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstance::Role::primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));

  EXPECT_EQ(run_peer({dir_.path().string(), "corvalune", "pelmar-corvalune://open"}), 0);
  EXPECT_EQ(run_peer({dir_.path().string(), "corvalune"}), 0);  // a plain second launch: no arguments
  EXPECT_EQ(launches_.wait_for(2), (std::vector<Args>{{"pelmar-corvalune://open"}, {}}));

  // Lock and socket are private to the user.
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "corvalune.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "corvalune.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, ArgumentsArriveUnchanged) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  const Args args = {"--flag", "with space", "quote\"and\\backslash", "ünïcode — dash", ""};
  auto secondary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(secondary);
  ASSERT_EQ((*secondary)->role(), SingleInstance::Role::secondary);
  ASSERT_TRUE((*secondary)->forward(args));
  EXPECT_EQ(launches_.wait_for(1), std::vector<Args>{args});
}

// A second launch that comes while the first holds the lock but has no socket yet (it is starting) waits
// for the socket and reaches the first once it listens.
TEST_F(SingleInstanceTest, ASecondLaunchWaitsForTheFirstToListen) {
  const int starting = ::open((dir_ / "corvalune.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(starting, 0);
  ASSERT_EQ(::flock(starting, LOCK_EX | LOCK_NB), 0);
  auto secondary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(secondary) << secondary.error();
  ASSERT_EQ((*secondary)->role(), SingleInstance::Role::secondary);
  std::optional<Result<std::optional<std::string>>> forwarded;
  std::jthread second([&] { forwarded.emplace((*secondary)->forward({"early"})); });

  // The first instance comes up: the lock passes to it, and it listens.
  ::close(starting);
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstance::Role::primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  second.join();
  ASSERT_TRUE(forwarded && *forwarded) << (forwarded ? forwarded->error().text() : "");
  EXPECT_EQ(launches_.wait_for(1), (std::vector<Args>{{"early"}}));
}

TEST_F(SingleInstanceTest, MalformedLinesAreRefusedAndTheListenerGoesOn) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  for (const std::string line : {"not json\n", "{\"args\":[1,2]}\n", "{\"args\":\"x\"}\n", "[\"a\"]\n"}) {
    const int fd = connect_raw(dir_ / "corvalune.sock");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    char answer[64] = {};
    const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    EXPECT_EQ(std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"ok\":false}\n") << line;
  }
  EXPECT_EQ(run_peer({dir_.path().string(), "corvalune", "pelmar-corvalune://open"}), 0);
  EXPECT_EQ(launches_.wait_for(1), (std::vector<Args>{{"pelmar-corvalune://open"}}));
}

// Peers of this user that connect and say nothing (more of them than the listener reads at once) are
// read beside the launches, so a launch is taken within its own wait, and each peer is let go in time.
TEST_F(SingleInstanceTest, SilentPeersHoldUpNoLaunch) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(connect_raw(dir_ / "corvalune.sock"));
    ASSERT_GE(silent.back(), 0);
  }
  auto secondary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(secondary);
  const auto forwarded = (*secondary)->forward({"through"});
  EXPECT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ((*secondary)->peer_process(), ::getpid());
  EXPECT_EQ(launches_.wait_for(1), (std::vector<Args>{{"through"}}));
  // Every silent peer is closed by the listener (its line did not come in time, or others pushed it out).
  for (const int fd : silent) {
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
}

TEST_F(SingleInstanceTest, RunningOutOfDescriptorsOnlyPausesTheListener) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  const testing::ThreadWatch listener("single-instance");
  ASSERT_TRUE(listener.found());
  const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir_ / "corvalune.sock").c_str(), sizeof address.sun_path - 1);
  {
    // The launch connects while the listener's accept fails for want of a descriptor. A connection to a
    // local socket is queued once connect returns, and has woken the listener: asleep again, it has met it.
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(testing::eventually([&] { return listener.asleep(); }));
  }

  // The launch that came meanwhile is heard and answered, and so is a later one.
  const std::string line = "{\"args\":[\"waited\"]}\n";
  ASSERT_EQ(send(waiting, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char answer[64] = {};
  const ssize_t n = recv(waiting, answer, sizeof answer - 1, 0);
  close(waiting);
  EXPECT_EQ(std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"ok\":true}\n");
  auto secondary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(secondary);
  EXPECT_TRUE((*secondary)->forward({"later"}));
  EXPECT_EQ(launches_.wait_for(2), (std::vector<Args>{{"waited"}, {"later"}}));
}

TEST_F(SingleInstanceTest, AStopEndsTheReadOfALaunchStillSendingItsLine) {
  auto primary = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*primary)->start_listening(launches_.handler()));
  const testing::ThreadWatch listener("single-instance");
  ASSERT_TRUE(listener.found());
  const auto before = listener.sleeps();
  ASSERT_TRUE(before);
  const int fd = connect_raw(dir_ / "corvalune.sock");
  ASSERT_GE(fd, 0);
  // Woken by the connection and asleep again, now waiting for its line.
  ASSERT_TRUE(
      testing::eventually([&] { return listener.sleeps().value_or(0) > *before && listener.asleep(); }));
  (*primary)->stop();
  // The listener is joined; the launch that never finished its line is closed unanswered.
  char answer[64] = {};
  EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 0);
  close(fd);
  EXPECT_TRUE(launches_.wait_for(0).empty());
}

TEST_F(SingleInstanceTest, NextLaunchTakesOverAfterTheFirstEnds) {
  {
    auto first = SingleInstance::acquire("corvalune", dir_.path());
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)->role(), SingleInstance::Role::primary);
  }
  // A socket file left by a process that crashed is replaced.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir_ / "corvalune.sock").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);

  auto next = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ((*next)->role(), SingleInstance::Role::primary);
  ASSERT_TRUE((*next)->start_listening(launches_.handler()));
  EXPECT_EQ(run_peer({dir_.path().string(), "corvalune", "x"}), 0);
  EXPECT_EQ(launches_.wait_for(1), (std::vector<Args>{{"x"}}));
}

TEST_F(SingleInstanceTest, RefusesFoldersOthersCanReachAndBadNames) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const auto open_folder = SingleInstance::acquire("corvalune", dir_.path());
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().text().find("open to other users"), std::string::npos) << open_folder.error();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  for (const char* name : {"", "../escape", "a/b", ".hidden", "sp ace"}) {
    EXPECT_FALSE(SingleInstance::acquire(name, dir_.path())) << name;
  }
}

}  // namespace
}  // namespace corvalune::platform
