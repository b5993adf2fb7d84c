#pragma once
// A listening TCP socket on 127.0.0.1 with a port the system picks, for the fake HTTP servers of the tests,
// and writing a whole answer to one of its connections.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalune::testing {

// The address of `port` on 127.0.0.1.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects `fd` to `port` on 127.0.0.1; whether it connected.
inline bool connect_to_loopback(int fd, std::uint16_t port) {
  const sockaddr_in address = loopback_address(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct LoopbackListener {
  int socket = -1;
  std::uint16_t port = 0;
};

// Throws with `who` in the message when the socket cannot listen.
inline LoopbackListener listen_on_loopback(int backlog, const std::string& who) {
  LoopbackListener listener;
  listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  if (listener.socket < 0 ||
      ::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.socket, backlog) != 0 ||
      ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener.socket >= 0) ::close(listener.socket);
    throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// Sends every byte; false once the peer has gone (never a SIGPIPE).
inline bool send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace corvalune::testing
