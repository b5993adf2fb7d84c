/*
 * Sends one line to a Unix stream socket and reads one line back, and identifies the process at
 * the far end of a connected socket. peer_of supplies the pid that process_maps_file then looks up
 * under /proc, so a server can accept or refuse a caller by the file it has mapped. The functions
 * share no state and report failure as an empty optional or false, without a reason.
 */
#include "Shared/channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvalune::camera_shared {

std::filesystem::path control_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. The fallback name carries the uid, so users sharing /tmp
  // get separate folders.
  std::filesystem::path folder = runtime && *runtime ? std::filesystem::path(runtime) / "corvalune-camera"
                                                     : std::filesystem::path("/tmp") /
                                                           ("corvalune-camera-" + std::to_string(::getuid()));
  return folder / "control.sock";
}

std::optional<std::string> ask_camera(const std::filesystem::path& socket, std::string_view request_line,
                                      int timeout_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The copy below includes the terminating zero, so a path exactly as long as the array is
  // refused too.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  std::string out(request_line);
  out += '\n';
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
    // default would end the calling process. A short send resumes at the first unsent byte.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  while (reply.find('\n') == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reply.append(buffer, static_cast<std::size_t>(n));
    // Stops a peer that never sends a newline from growing the reply beyond 1 MiB.
    if (reply.size() > 1 << 20) return std::nullopt;
  }
  // Cuts off the newline and whatever followed it in the last chunk.
  reply.resize(reply.find('\n'));
  return reply;
}

std::optional<Peer> peer_of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return Peer{credentials.pid, credentials.uid};
}

bool process_maps_file(pid_t pid, const std::filesystem::path& library) {
  struct stat wanted {};
  if (::stat(library.c_str(), &wanted) != 0) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> address >> perms >> offset >> device >> inode)) continue;
    // Inode numbers repeat across file systems, so a match here must still pass the device test
    // below.
    if (inode != static_cast<unsigned long long>(wanted.st_ino)) continue;
    unsigned major = 0, minor = 0;
    // The kernel prints the device in hexadecimal, so 08:10 reads as major 8, minor 16.
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
    if (makedev(major, minor) == wanted.st_dev) return true;
  }
  return false;
}

}  // namespace corvalune::camera_shared
