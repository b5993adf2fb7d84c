#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/accept_shortage.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "base/write_all.h"

namespace corvalune::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr auto kReadDeadline = 2s;     // a connected peer must send its line within this time
constexpr auto kForwardDeadline = 5s;  // a second launch gives up after this
constexpr auto kAcceptRest = 250ms;    // the wait before taking connections again when descriptors ran out
constexpr std::size_t kMaxReadings = 32;  // connections read at once

// Closes a descriptor when the scope ends, unless released.
using Fd = base::UniqueFd;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// A folder that holds our socket must be ours alone: a real folder (not a link), owned by this user,
// with no access for group or others.
Result<void> check_private_dir(const fs::path& dir) {
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0)
    return fail(uncoded, fmt::format("cannot use {}: {}", dir.string(), base::errno_text(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(uncoded, fmt::format("{} is not a folder", dir.string()));
  if (info.st_uid != getuid()) return fail(uncoded, fmt::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 077) != 0) return fail(uncoded, fmt::format("{} is open to other users", dir.string()));
  return ok();
}

std::optional<ucred> peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

std::optional<uid_t> peer_uid(int fd) {
  const auto peer = peer_of(fd);
  return peer ? std::optional(peer->uid) : std::nullopt;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail(uncoded, "the single-instance socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads one line (without its newline) within `deadline`.
Result<std::string> read_line(int fd, Clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  std::string buffer;
  char chunk[4096];
  while (true) {
    if (const auto newline = buffer.find('\n'); newline != std::string::npos)
      return buffer.substr(0, newline);
    if (buffer.size() > kMaxLineBytes) return fail(uncoded, "the line is too long");
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return fail(uncoded, "no answer in time");
    pollfd watch{fd, POLLIN, 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    const int ready = poll(&watch, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(uncoded, base::errno_text(errno));
    if (ready == 0) continue;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(uncoded, base::errno_text(errno));
    if (n == 0) return fail(uncoded, "the connection closed early");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::vector<std::string>> parse_launch(std::string_view line) {
  const auto value = TRY(base::json::parse(line));
  if (!value.is_object() || !value.contains("args") || !value["args"].is_array()) {
    return fail(uncoded, "expected {\"args\": [...]}");
  }
  std::vector<std::string> args;
  for (const auto& arg : value["args"]) {
    if (!arg.is_string()) return fail(uncoded, "every argument must be text");
    args.push_back(arg.get<std::string>());
  }
  return args;
}

// Answers the line of a second launch: one acknowledgement out (with the address of the pages when they
// are served to a browser), then the handler takes its arguments.
void answer_launch(int fd, std::string_view line, const SingleInstance::LaunchHandler& on_launch,
                   const SingleInstance::AddressReader& address) {
  auto args = parse_launch(line);
  if (!args) {
    base::ignore_failure(base::write_all(fd, "{\"ok\":false}\n", base::WriteMode::send),
                         "the second launch may have gone already");
    fmt::print(stderr, "[corvalune] ignored a malformed second launch: {}\n", args.error().text());
    return;
  }
  nlohmann::json acknowledgement{{"ok", true}};
  if (auto served = address ? address() : std::nullopt) acknowledgement["address"] = *served;
  // A launch that is gone gave up waiting and said that it failed: it is not acted on behind its back.
  if (!base::write_all(fd, base::json::to_compact_string(acknowledgement) + "\n", base::WriteMode::send)) return;
  try {
    if (on_launch) on_launch(std::move(*args));
  } catch (...) {
    fmt::print(stderr, "[corvalune] the second-launch handler failed\n");
  }
}

// A connection whose line is still being read. Every one is read side by side, so a peer that connects
// and says nothing holds up no launch behind it.
struct Reading {
  Fd fd;
  std::string buffer;
  Clock::time_point until;
};

// Reads what one connection has for us; true once it is done with (answered, closed early, too long).
bool read_some(Reading& reading, const SingleInstance::LaunchHandler& on_launch,
               const SingleInstance::AddressReader& address) {
  char chunk[4096];
  const ssize_t n = recv(reading.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno != EINTR && errno != EAGAIN;
  if (n == 0) return true;
  reading.buffer.append(chunk, static_cast<std::size_t>(n));
  if (const auto newline = reading.buffer.find('\n'); newline != std::string::npos) {
    answer_launch(reading.fd.get(), std::string_view(reading.buffer).substr(0, newline), on_launch, address);
    return true;
  }
  return reading.buffer.size() > kMaxLineBytes;
}

// Takes the connections waiting on the listener: same user only. Beyond the cap the one waiting longest
// goes, so a crowd of silent peers cannot shut out a launch.
void take_connections(int listener, std::vector<Reading>& readings, const base::WakeFd& stopped) {
  while (true) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (base::accept_short_of_resources(errno)) {
        // Short of descriptors or memory: the connection stays queued and the socket readable, so the
        // listener rests a moment, woken only by its stop, rather than spinning on it.
        pollfd only_stop{stopped.fd(), POLLIN, 0};
        poll(&only_stop, 1, static_cast<int>(kAcceptRest.count()));
      }
      return;
    }
    Fd fd(connection);
    if (peer_uid(connection) != getuid()) continue;  // another user's process, or unknown: not heard
    if (readings.size() >= kMaxReadings) readings.erase(readings.begin());
    readings.push_back({std::move(fd), {}, Clock::now() + kReadDeadline});
  }
}

void listen_for_launches(int listener, const base::WakeFd& stopped, const SingleInstance::LaunchHandler& on_launch,
                         const SingleInstance::AddressReader& address, std::stop_token stop) {
  std::vector<Reading> readings;
  std::vector<pollfd> watch;
  while (!stop.stop_requested()) {
    watch.assign({{listener, POLLIN, 0}, {stopped.fd(), POLLIN, 0}});
    int timeout = -1;  // asleep until a launch connects or speaks, a line is overdue, or the stop
    const auto now = Clock::now();
    for (const Reading& reading : readings) {
      watch.push_back({reading.fd.get(), POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(reading.until - now, Clock::duration{}));
      timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
    }
    if (poll(watch.data(), watch.size(), timeout) < 0) continue;
    // The connections read first: the indexes of `watch` match `readings` only before new ones come.
    std::vector<Reading> open;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      const short events = watch[i + 2].revents;
      const bool done = events != 0 && read_some(readings[i], on_launch, address);
      if (!done && Clock::now() < readings[i].until) open.push_back(std::move(readings[i]));
    }
    readings = std::move(open);
    if ((watch[0].revents & POLLIN) != 0) take_connections(listener, readings, stopped);
  }
}

Result<Fd> connect_to(const fs::path& socket_path) {
  const sockaddr_un address = TRY(socket_address(socket_path));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(uncoded, base::errno_text(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(uncoded, base::errno_text(errno));
  }
  return fd;
}

// Connects to the first instance, which may hold the lock but not listen yet (it is starting): each try
// that finds nobody waits for a change in the socket's folder (the socket made or given its mode), watched
// from before the first try, and at most a pause that doubles from 10 ms to 1 s, for a socket that was made
// but does not listen yet (no change in the folder tells that); the last try is at the deadline.
Result<Fd> connect_when_listening(const fs::path& socket_path, Clock::time_point until) {
  // Without a watch the pauses alone remain.
  Fd changes(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (changes.get() >= 0 &&
      inotify_add_watch(changes.get(), socket_path.parent_path().c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0)
    changes.reset();
  auto pause = std::chrono::milliseconds(10);
  while (true) {
    auto attempt = connect_to(socket_path);
    const auto now = Clock::now();
    if (attempt || now >= until) return attempt;
    const auto wake = std::min(until, now + pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
    pollfd changed{changes.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    if (::poll(&changed, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(changes.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace

Result<fs::path> single_instance_dir(const base::Variable& runtime_dir) {
  if (runtime_dir && runtime_dir->starts_with('/')) {
    if (check_private_dir(*runtime_dir)) return fs::path(*runtime_dir);
  }
  const fs::path fallback = fs::path("/tmp") / fmt::format("corvalune-{}", getuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(uncoded, fmt::format("cannot create {}: {}", fallback.string(), base::errno_text(errno)));
  }
  TRY(check_private_dir(fallback));
  return fallback;
}

SingleInstance::SingleInstance(Role role, fs::path socket_path, int lock_fd, int listen_fd)
    : role_(role), socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

SingleInstance::~SingleInstance() {
  stop();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());  // before the lock goes, so a new primary never loses its own socket
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view name, fs::path dir) {
  if (!valid_name(name)) return fail(uncoded, "invalid single-instance name");
  TRY(check_private_dir(dir));
  const fs::path lock_path = dir / fmt::format("{}.lock", name);
  const fs::path socket_path = dir / fmt::format("{}.sock", name);
  const sockaddr_un address = TRY(socket_address(socket_path));

  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(uncoded, fmt::format("cannot open {}: {}", lock_path.string(), base::errno_text(errno)));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return fail(uncoded, fmt::format("cannot lock {}: {}", lock_path.string(), base::errno_text(errno)));
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::secondary, socket_path, -1, -1));
  }

  // We hold the lock, so any socket file left here belongs to a process that has ended.
  unlink(socket_path.c_str());
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail(uncoded, "cannot create the single-instance socket: " + base::errno_text(errno));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(uncoded, "cannot bind the single-instance socket: " + base::errno_text(errno));
  }
  if (chmod(socket_path.c_str(), 0600) != 0 || listen(listener.get(), 8) != 0) {
    const int error = errno;
    unlink(socket_path.c_str());
    return fail(uncoded, "cannot listen on the single-instance socket: " + base::errno_text(error));
  }
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(Role::primary, socket_path, lock.release(), listener.release()));
}

Result<void> SingleInstance::start_listening(LaunchHandler on_launch, AddressReader address) {
  if (role_ != Role::primary) return fail(uncoded, "only the first instance listens");
  if (listener_) return fail(uncoded, "already listening");
  std::shared_ptr<base::WakeFd> stopped;
  try {
    stopped = std::make_shared<base::WakeFd>();
  } catch (const std::system_error& failure) {
    return fail(uncoded, fmt::format("cannot watch the single-instance socket: {}", failure.what()));
  }
  listener_ = std::make_unique<base::NamedThread>(
      "single-instance", [fd = listen_fd_, stopped, on_launch = std::move(on_launch),
                          address = std::move(address)](std::stop_token stop) {
        stopped->follow(stop);
        listen_for_launches(fd, *stopped, on_launch, address, stop);
      });
  return ok();
}

void SingleInstance::stop() {
  if (listener_) {
    listener_->request_stop();
    listener_->join();
    listener_.reset();
  }
}

Result<std::optional<std::string>> SingleInstance::forward(const std::vector<std::string>& args) {
  if (role_ != Role::secondary) return fail(uncoded, "the first instance has nobody to forward to");
  const std::string line = base::json::to_compact_string(nlohmann::json{{"args", args}}) + "\n";
  // The first instance may hold the lock but not listen yet (it is starting): try again until the
  // deadline.
  const auto until = Clock::now() + kForwardDeadline;
  auto connection = connect_when_listening(socket_path_, until);
  if (!connection) return fail(uncoded, "could not reach the running Corvalune: " + connection.error().text());
  const int fd = connection->get();
  const auto peer = peer_of(fd);
  if (!peer || peer->uid != getuid()) return fail(uncoded, "the single-instance socket belongs to another user");
  peer_process_ = peer->pid;
  if (auto sent = base::write_all(fd, line, base::WriteMode::send); !sent)
    return fail(uncoded, "could not reach the running Corvalune: " + sent.error().text());
  const auto answer = read_line(fd, std::max(Clock::duration(1s), Clock::duration(until - Clock::now())));
  if (!answer) return fail(uncoded, "the running Corvalune did not answer: " + answer.error().text());
  const auto reply = base::json::parse(*answer);
  const bool accepted = reply && reply->is_object() && reply->contains("ok") && reply->at("ok") == true;
  if (!accepted) return fail(uncoded, "the running Corvalune refused the launch");
  const auto served = reply->find("address");
  if (served == reply->end() || !served->is_string()) return std::optional<std::string>();
  return std::optional(served->get<std::string>());
}

std::string hand_over_failed_text(std::string_view failure, std::optional<int> owner) {
  if (!owner) return fmt::format("[corvalune] {}; end the Corvalune that is running, then start Corvalune again.", failure);
  return fmt::format("[corvalune] {}; process {} holds its data folder: if it was stopped, let it go on (kill -CONT "
                     "{}), else end it (kill {}), then start Corvalune again.",
                     failure, *owner, *owner, *owner);
}

}  // namespace corvalune::platform
