// Fuzzes the browser bridge's door, the reader of a connection's frames before it has proved the token:
// a real bridge listens on loopback, and each input is what a stranger sends on a connection of its own
// before it stops writing. The door must end every such connection, having sent back at most one frame,
// the challenge (no input can prove a token it does not know), and go on serving the next.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/json.h"
#include "fuzz/scratch_folder.h"
#include "meeting_presence/presence.h"
#include "native_messaging/auth.h"
#include "native_messaging/bridge.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_bridge_door {

namespace nm = corvalune::native_messaging;

std::shared_ptr<nm::NativeMessagingBridge>* bridge = nullptr;

// Longer than the door's handshake deadline: a connection still open by then was never ended.
constexpr int kEndWaitMs = 3 * static_cast<int>(nm::kBridgeHandshakeDeadline.count());

// Whether `fd` became ready for `events` before `deadline`. libFuzzer's timer signal (every half of its
// -timeout) interrupts a wait, which then goes on for the time that is left: an interrupted wait is no
// sign that the door stopped answering.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, events, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

int connect_to_door() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons((*bridge)->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  // A signal (libFuzzer's timer is one) interrupted the connect, which goes on by itself: it is done once
  // the socket is writable.
  if (errno != EINTR || !wait_for(fd, POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(10)))
    std::abort();
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) std::abort();
  return fd;
}

// Everything the door sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs);
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) std::abort();  // the door left the connection open
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return received;  // closed (a reset too: the door refused before reading all)
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// Nothing, or exactly one frame holding the challenge.
void check_answer(std::string_view answer) {
  if (answer.empty()) return;
  std::uint32_t length = 0;
  if (answer.size() < sizeof length) std::abort();
  std::memcpy(&length, answer.data(), sizeof length);
  if (answer.size() != sizeof length + length) std::abort();
  auto challenge = corvalune::base::json::parse(answer.substr(sizeof length));
  if (!challenge || !challenge->is_object()) std::abort();
  const auto* type = corvalune::base::json::find_text(*challenge, "type");
  if (!type || *type != nm::kAuthChallengeType) std::abort();
}

}  // namespace fuzz_bridge_door

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  namespace f = fuzz_bridge_door;
  const std::filesystem::path& made = corvalune::fuzz::scratch_folder("bridge-door");
  const corvalune::base::Environment environment({"HOME=" + (made / "home").string()});
  namespace nm = corvalune::native_messaging;
  // OpenSSL starts on this thread, as in the application, which uses it before any bridge thread does:
  // the state its start leaves on a thread is freed at exit only for the main one.
  (void)nm::compute_proof("admission", "", "", "");
  auto started = nm::NativeMessagingBridge::start(made / "data", environment, {},
                                                  std::make_shared<corvalune::meeting_presence::MeetingPresence>(), {});
  if (!started->available()) std::abort();
  f::bridge = new std::shared_ptr<nm::NativeMessagingBridge>(std::move(started));
  // Its threads end before the scratch folder goes (handlers run in reverse order of registration).
  if (std::atexit([] { (*fuzz_bridge_door::bridge)->stop(); }) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = fuzz_bridge_door;
  const int fd = f::connect_to_door();
  // The door may end the connection before it has read everything: what it refused is not sent.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t wrote = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  f::check_answer(f::read_to_end(fd));
  ::close(fd);
  return 0;
}
