// The web shell's HTTP and WebSocket request head parsing and routing, through a real loopback
// connection to a real shell: each input is the bytes a client sends on one connection (one request or
// several, kept alive). "@TOKEN@", "@PORT@", "@MAIN@" and "@PANEL@" in the input become the launch
// token, the port and the two windows' ids, so the fuzzer reaches the routes behind the token check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web_shell_probe.h"

using corvalune::shell::web::WebShellProbe;

namespace {

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sends the request bytes, ends the sending side, and reads what the shell answers until it closes the
// connection (or a generous deadline passes: a finding, not a normal end).
void exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  pollfd waiting{fd, POLLIN, 0};
  while (::poll(&waiting, 1, 10'000) > 0) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)WebShellProbe::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& probe = WebShellProbe::instance();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  replace_all(bytes, "@TOKEN@", probe.token());
  replace_all(bytes, "@PORT@", std::to_string(probe.port()));
  replace_all(bytes, "@MAIN@", probe.main_id);
  replace_all(bytes, "@PANEL@", probe.panel_id);
  exchange(probe.port(), bytes);
  return 0;
}
