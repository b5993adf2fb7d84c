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
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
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
    return fail(fmt::format("cannot use {}: {}", dir.string(), base::errno_text(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (info.st_uid != getuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", dir.string()));
  return ok();
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail("the single-instance socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads one line (without its newline) within `deadline`; given up at once when `stopped` becomes readable.
Result<std::string> read_line(int fd, Clock::duration deadline, const base::WakeFd* stopped = nullptr) {
  const auto until = Clock::now() + deadline;
  std::string buffer;
  char chunk[4096];
  while (true) {
    if (const auto newline = buffer.find('\n'); newline != std::string::npos)
      return buffer.substr(0, newline);
    if (buffer.size() > kMaxLineBytes) return fail("the line is too long");
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return fail("no answer in time");
    pollfd watch[2] = {{fd, POLLIN, 0}, {stopped ? stopped->fd() : -1, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms;
    const int ready = poll(watch, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(base::errno_text(errno));
    if ((watch[1].revents & POLLIN) != 0) return fail("no answer in time");
    if (ready == 0) continue;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(base::errno_text(errno));
    if (n == 0) return fail("the connection closed early");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<std::vector<std::string>> parse_launch(std::string_view line) {
  const auto value = TRY(base::json::parse(line));
  if (!value.is_object() || !value.contains("args") || !value["args"].is_array()) {
    return fail("expected {\"args\": [...]}");
  }
  std::vector<std::string> args;
  for (const auto& arg : value["args"]) {
    if (!arg.is_string()) return fail("every argument must be text");
    args.push_back(arg.get<std::string>());
  }
  return args;
}

// Serves one connection of a second launch: same user only, one line in, one acknowledgement out (with
// the address of the pages when they are served to a browser).
void serve_connection(int fd, const SingleInstance::LaunchHandler& on_launch,
                      const SingleInstance::AddressReader& address, const base::WakeFd& stopped) {
  Fd connection(fd);
  if (peer_uid(fd) != getuid()) return;  // another user's process, or unknown: not heard
  auto line = read_line(fd, kReadDeadline, &stopped);
  if (!line) return;
  auto args = parse_launch(*line);
  if (!args) {
    base::ignore_failure(base::write_all(fd, "{\"ok\":false}\n", base::WriteMode::send),
                         "the second launch may have gone already");
    fmt::print(stderr, "[corvalune] ignored a malformed second launch: {}\n", args.error());
    return;
  }
  nlohmann::json acknowledgement{{"ok", true}};
  if (auto served = address ? address() : std::nullopt) acknowledgement["address"] = *served;
  base::ignore_failure(
      base::write_all(fd, base::json::to_compact_string(acknowledgement) + "\n", base::WriteMode::send),
      "the second launch may have gone already");
  try {
    if (on_launch) on_launch(std::move(*args));
  } catch (...) {
    fmt::print(stderr, "[corvalune] the second-launch handler failed\n");
  }
}

Result<Fd> connect_to(const fs::path& socket_path) {
  const sockaddr_un address = TRY(socket_address(socket_path));
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(base::errno_text(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(base::errno_text(errno));
  }
  return fd;
}

}  // namespace

Result<fs::path> single_instance_dir(const base::Variable& runtime_dir) {
  if (runtime_dir && runtime_dir->starts_with('/')) {
    if (check_private_dir(*runtime_dir)) return fs::path(*runtime_dir);
  }
  const fs::path fallback = fs::path("/tmp") / fmt::format("corvalune-{}", getuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", fallback.string(), base::errno_text(errno)));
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
  if (!valid_name(name)) return fail("invalid single-instance name");
  TRY(check_private_dir(dir));
  const fs::path lock_path = dir / fmt::format("{}.lock", name);
  const fs::path socket_path = dir / fmt::format("{}.sock", name);
  const sockaddr_un address = TRY(socket_address(socket_path));

  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(fmt::format("cannot open {}: {}", lock_path.string(), base::errno_text(errno)));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return fail(fmt::format("cannot lock {}: {}", lock_path.string(), base::errno_text(errno)));
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::secondary, socket_path, -1, -1));
  }

  // We hold the lock, so any socket file left here belongs to a process that has ended.
  unlink(socket_path.c_str());
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail("cannot create the single-instance socket: " + base::errno_text(errno));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind the single-instance socket: " + base::errno_text(errno));
  }
  if (chmod(socket_path.c_str(), 0600) != 0 || listen(listener.get(), 8) != 0) {
    const int error = errno;
    unlink(socket_path.c_str());
    return fail("cannot listen on the single-instance socket: " + base::errno_text(error));
  }
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(Role::primary, socket_path, lock.release(), listener.release()));
}

Result<void> SingleInstance::start_listening(LaunchHandler on_launch, AddressReader address) {
  if (role_ != Role::primary) return fail("only the first instance listens");
  if (listener_) return fail("already listening");
  std::shared_ptr<base::WakeFd> stopped;
  try {
    stopped = std::make_shared<base::WakeFd>();
  } catch (const std::system_error& failure) {
    return fail(fmt::format("cannot watch the single-instance socket: {}", failure.what()));
  }
  // Asleep until a launch connects or the listener is stopped.
  listener_ = std::make_unique<base::NamedThread>(
      "single-instance", [fd = listen_fd_, stopped, on_launch = std::move(on_launch),
                          address = std::move(address)](std::stop_token stop) {
        stopped->follow(stop);
        while (!stop.stop_requested()) {
          pollfd watch[2] = {{fd, POLLIN, 0}, {stopped->fd(), POLLIN, 0}};
          const int ready = poll(watch, 2, -1);
          if (ready <= 0 || (watch[0].revents & POLLIN) == 0) continue;
          const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) {
            const int error = errno;
            if (base::accept_short_of_resources(error)) {
              // Short of descriptors or memory: the connection stays queued and the socket readable, so
              // the listener rests a moment, woken only by its stop, rather than spinning on it.
              pollfd only_stop{stopped->fd(), POLLIN, 0};
              poll(&only_stop, 1, static_cast<int>(kAcceptRest.count()));
            }
            continue;
          }
          serve_connection(connection, on_launch, address, *stopped);
        }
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
  if (role_ != Role::secondary) return fail("the first instance has nobody to forward to");
  const std::string line = base::json::to_compact_string(nlohmann::json{{"args", args}}) + "\n";
  // The first instance may hold the lock but not listen yet (it is starting): try again until the
  // deadline.
  const auto until = Clock::now() + kForwardDeadline;
  auto connection = [&]() -> Result<Fd> {
    while (true) {
      auto attempt = connect_to(socket_path_);
      if (attempt || Clock::now() >= until) return attempt;
      std::this_thread::sleep_for(50ms);
    }
  }();
  if (!connection) return fail("could not reach the running Corvalune: " + connection.error());
  const int fd = connection->get();
  if (peer_uid(fd) != getuid()) return fail("the single-instance socket belongs to another user");
  if (auto sent = base::write_all(fd, line, base::WriteMode::send); !sent)
    return fail("could not reach the running Corvalune: " + sent.error());
  const auto answer = read_line(fd, std::max(Clock::duration(1s), Clock::duration(until - Clock::now())));
  if (!answer) return fail("the running Corvalune did not answer: " + answer.error());
  const auto reply = base::json::parse(*answer);
  const bool accepted = reply && reply->is_object() && reply->contains("ok") && reply->at("ok") == true;
  if (!accepted) return fail("the running Corvalune refused the launch");
  const auto served = reply->find("address");
  if (served == reply->end() || !served->is_string()) return std::optional<std::string>();
  return std::optional(served->get<std::string>());
}

}  // namespace corvalune::platform
