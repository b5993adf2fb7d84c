#pragma once
// Running this process out of descriptors, and watching from outside whether a thread that takes
// connections meets one it cannot take and then rests instead of spinning or giving up. What the watching
// reads is opened beforehand, while descriptors can still be had.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "support/wait.h"

namespace corvalune::testing {

// Takes every descriptor this process may open, until released or dropped; the limit comes back with them.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = before_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~DescriptorsTaken() { release(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  // Whether the last open failed for want of a descriptor, so every one is taken.
  bool full() const { return full_; }
  void release() {
    for (const int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> taken_;
  bool full_ = false;
};

// One thread of this process, found by how its name starts (the system keeps 15 bytes of a name).
class ThreadWatch {
 public:
  // Waits for the thread to have named itself, which a loaded machine may not have let it do yet.
  explicit ThreadWatch(std::string_view name) {
    eventually([&] {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        std::getline(comm, found);
        if (!found.starts_with(name)) continue;
        stat_ = base::UniqueFd(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        status_ = base::UniqueFd(::open((task.path() / "status").c_str(), O_RDONLY | O_CLOEXEC));
        return found_ = stat_.get() >= 0 && status_.get() >= 0;
      }
      return false;
    });
    // And for it to have gone to sleep once: until then it may still be starting, and a start that meets
    // no descriptor is not what a watch of its rest is for.
    if (found_) found_ = eventually([&] { return asleep(); });
  }

  bool found() const { return found_; }

  // Whether the thread is asleep, neither running nor about to: a connection that woke it before this
  // reads true has then been met by it. False once the thread has ended.
  bool asleep() const {
    char line[512];
    const ssize_t got = ::pread(stat_.get(), line, sizeof line - 1, 0);
    if (got <= 0) return false;
    const std::string_view text(line, static_cast<std::size_t>(got));
    const auto end_of_name = text.rfind(')');
    return end_of_name != std::string_view::npos && text.size() > end_of_name + 2 &&
           text[end_of_name + 2] == 'S';
  }

  // How many times the thread has gone to sleep of its own accord so far.
  std::optional<long> sleeps() const {
    char text[4096];
    const ssize_t got = ::pread(status_.get(), text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    const char* at = std::strstr(text, "voluntary_ctxt_switches:");
    if (!at) return std::nullopt;
    return std::strtol(at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
  }

 private:
  base::UniqueFd stat_;
  base::UniqueFd status_;
  bool found_ = false;
};

// The accept queue of a listening socket on 127.0.0.1, read from the kernel's table of IPv4 TCP sockets:
// a connect returns before the server's side of the connection is queued.
class TcpAcceptQueue {
 public:
  explicit TcpAcceptQueue(std::uint16_t port)
      : table_(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC)), port_(port) {}

  bool readable() const { return table_.get() >= 0; }

  // Whether the socket holds a connection nobody has accepted yet.
  bool holds_one() const {
    std::string table;
    char chunk[1 << 16];
    for (ssize_t got;
         (got = ::pread(table_.get(), chunk, sizeof chunk, static_cast<off_t>(table.size()))) > 0;)
      table.append(chunk, static_cast<std::size_t>(got));
    const std::string local = fmt::format("0100007F:{:04X} 00000000:0000 0A ", port_);
    const auto at = table.find(local);
    if (at == std::string::npos) return false;
    // "tx_queue:rx_queue" follows; for a listening socket rx_queue is the accept queue's length.
    const auto queues = table.substr(at + local.size(), 17);
    const auto colon = queues.find(':');
    return colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0;
  }

 private:
  base::UniqueFd table_;
  std::uint16_t port_;
};

}  // namespace corvalune::testing
