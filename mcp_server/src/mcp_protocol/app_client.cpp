#include "mcp_protocol/app_client.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "mcp_protocol/app_environment.h"
#include "mcp_protocol/texts.h"

namespace corvalune::mcp_protocol {
namespace {

// The longest socket path used (the platform's sun_path leaves room for 103 bytes and a NUL).
constexpr std::size_t kMaxSocketPath = 103;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ApplicationError> not_running() {
  return std::unexpected(ApplicationError::make(codes::kUnavailable, texts::kNotRunning));
}

// Whether the application runs: it holds its single-instance lock (a file of ours) while it runs, with
// MCP access on or off.
bool application_running() {
  const std::string path = instance_lock_path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  const bool held = ours && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the shared lock taken when nobody held it
  return held;
}

// Nobody listens on the socket: either the application is not running, or it runs with MCP access off.
std::unexpected<ApplicationError> unreachable() {
  if (application_running()) return std::unexpected(ApplicationError::make(codes::kPermissionDenied, texts::kAccessOff));
  return not_running();
}

std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum class Folder { usable, missing, not_owned };

// The folder comes from the environment or from the pointer file, and a folder in /tmp could have been
// made by another user: it must be a real directory of ours, closed to group and others.
Folder check_folder(std::string_view socket_path) {
  struct stat info {};
  if (::lstat(std::string(parent_folder(socket_path)).c_str(), &info) != 0) return Folder::missing;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return Folder::not_owned;
  }
  return Folder::usable;
}

timeval to_timeval(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  return timeval{.tv_sec = static_cast<time_t>(count / 1000),
                 .tv_usec = static_cast<suseconds_t>((count % 1000) * 1000)};
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

AppReply call_app(const Operation& operation, const std::optional<std::string>& client_revision,
                  const ClientLimits& limits) {
  // Credentials, read afresh on every call.
  auto credentials = read_credentials();
  if (!credentials) return std::unexpected(std::move(credentials).error());
  IpcRequest request{.credentials = std::move(*credentials),
                     .request_id = new_request_id(),
                     .client_revision = client_revision,
                     .operation = operation};

  // Where the application listens, and whether that folder can be trusted.
  const std::optional<std::string> path = socket_path();
  if (!path || path->empty() || path->size() > kMaxSocketPath || path->find('\0') != std::string::npos) {
    return unreachable();
  }
  switch (check_folder(*path)) {
    case Folder::missing:
      return unreachable();
    case Folder::not_owned:
      return std::unexpected(ApplicationError::make(codes::kUnavailable, texts::kFolderNotOwned));
    case Folder::usable:
      break;
  }

  // Connect, with the time-outs set first so that a stuck listener cannot hold the connect either.
  const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return not_running();
  const timeval receive = to_timeval(limits.receive_timeout);
  const timeval send = to_timeval(limits.send_timeout);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unreachable();
  }
  if (!peer_is_this_user(socket.fd())) return not_running();

  // One request line out, one reply line back.
  auto line = encode_request(request);
  if (!line) return std::unexpected(std::move(line).error());
  if (!send_all(socket.fd(), *line)) return not_running();
  return read_reply(socket.fd());
}

AppReply read_reply(int connection) {
  LineReader reader(connection);
  Line reply;
  if (reader.next(reply) != LineReader::Status::line) return not_running();
  return decode_reply(reply);
}

}  // namespace corvalune::mcp_protocol
