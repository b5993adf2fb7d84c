// The bridge's door: the listener thread accepts every connection and runs its handshake itself, reading
// without blocking, so a flood of strangers costs a socket each and never a thread. A connection that
// proves the token gets a client thread of its own (bridge.cpp serves it from the hello on).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/accept_shortage.h"
#include "base/json.h"
#include "base/wake_fd.h"
#include "native_messaging/auth.h"
#include "native_messaging/bridge.h"
#include "native_messaging/frame.h"

namespace corvalune::native_messaging {
namespace {

// How long the door waits before it takes connections again after the system ran short of descriptors.
constexpr std::chrono::milliseconds kAcceptRest{250};

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// New connections taken in one turn of the listener, so that the handshakes under way are read between.
constexpr std::size_t kAcceptsPerTurn = 32;

// One connection in its handshake.
struct Handshake {
  int fd = -1;
  Steady::time_point deadline;
  std::string received;  // the frame being read
  BridgeHandshake exchange;
  bool challenged = false;
};

enum class Step { waiting, proved, refused };
enum class FrameRead { incomplete, whole, failed };

// Reads what the socket holds up to the end of one pre-authentication frame, never beyond it (the hello
// that follows the confirmation is the client thread's). The frame once it is whole.
FrameRead read_frame_without_waiting(int fd, std::string& received, json& frame) {
  for (;;) {
    std::size_t whole = 4;
    if (received.size() >= 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, received.data(), sizeof length);
      if (length == 0 || length > kPreAuthFrameBytes) return FrameRead::failed;
      whole += length;
      if (received.size() == whole) {
        auto value = base::json::parse(std::string_view(received).substr(4));
        received.clear();
        if (!value) return FrameRead::failed;
        frame = std::move(*value);
        return FrameRead::whole;
      }
    }
    char buffer[4 + kPreAuthFrameBytes];
    const ssize_t got = ::recv(fd, buffer, whole - received.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return FrameRead::incomplete;  // EWOULDBLOCK is EAGAIN here
    if (got <= 0) return FrameRead::failed;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// The challenge, in one write that a fresh connection's buffer always takes whole.
bool send_without_waiting(int fd, const json& message) {
  auto payload = serialize_message(message);
  if (!payload) return false;
  const auto length = static_cast<std::uint32_t>(payload->size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += *payload;
  ssize_t sent;
  do {
    sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(frame.size());
}

// Takes the handshake as far as the bytes that arrived allow.
Step advance(Handshake& handshake) {
  for (;;) {
    json frame;
    const FrameRead read = read_frame_without_waiting(handshake.fd, handshake.received, frame);
    if (read == FrameRead::incomplete) return Step::waiting;
    if (read == FrameRead::failed) return Step::refused;
    if (handshake.challenged) return handshake.exchange.confirm(frame) ? Step::proved : Step::refused;
    auto challenge = handshake.exchange.challenge(frame);
    if (!challenge || !send_without_waiting(handshake.fd, *challenge)) return Step::refused;
    handshake.challenged = true;
  }
}

}  // namespace

void NativeMessagingBridge::listen_loop(std::stop_token stop) {
  std::deque<Handshake> handshakes;  // oldest first
  std::vector<pollfd> ready;
  const auto refuse = [&](std::size_t index) {
    ::close(handshakes[index].fd);
    handshakes.erase(handshakes.begin() + static_cast<std::ptrdiff_t>(index));
    note_refusal();
  };
  // Whatever the handshake at `index` may now do; false when it left the list.
  const auto move_on = [&](std::size_t index) {
    switch (advance(handshakes[index])) {
      case Step::waiting:
        return true;
      case Step::refused:
        refuse(index);
        return false;
      case Step::proved:
        start_client(handshakes[index].fd, handshakes[index].deadline);
        handshakes.erase(handshakes.begin() + static_cast<std::ptrdiff_t>(index));
        return false;
    }
    return true;
  };
  const auto admitted = [&] {
    return static_cast<std::size_t>(std::count_if(handshakes.begin(), handshakes.end(),
                                                  [](const Handshake& h) { return h.exchange.admitted(); }));
  };
  bool accepting = true;
  // A shortage of descriptors or memory leaves the connection queued and the listening socket readable:
  // the door rests a moment rather than spinning on it, and takes connections again once it has passed.
  Steady::time_point resting_until{};
  const auto stopped = base::WakeFd::make(stop);
  while (!stop_flag_ && !stop.stop_requested()) {
    // 1. Wait for a connection, a handshake's bytes, the earliest handshake deadline or the stop; at rest
    //    nothing else wakes the thread.
    const bool resting = Steady::now() < resting_until;
    ready.assign(1, pollfd{accepting && !resting ? listening_fd_ : -1, POLLIN, 0});
    ready.push_back({stopped ? stopped->fd() : -1, POLLIN, 0});
    for (const Handshake& handshake : handshakes) ready.push_back({handshake.fd, POLLIN, 0});
    int wait = base::WakeFd::poll_timeout(stopped.get(), static_cast<int>(timings_.tick.count()));
    const auto now = Steady::now();
    if (accepting && resting) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(resting_until - now).count();
      const int bounded = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
      wait = wait < 0 ? bounded : std::min(wait, bounded);
    }
    for (const Handshake& handshake : handshakes) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(handshake.deadline - now).count();
      const int bounded = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
      wait = wait < 0 ? bounded : std::min(wait, bounded);
    }
    if (::poll(ready.data(), ready.size(), wait) < 0 && errno != EINTR) break;
    // 2. Read the handshakes that have something to say.
    for (std::size_t i = handshakes.size(); i-- > 0;) {
      if (ready[i + 2].revents != 0) move_on(i);
    }
    // 3. Handshakes past their deadline are over, however little they still had to send.
    const auto after = Steady::now();
    for (std::size_t i = handshakes.size(); i-- > 0;) {
      if (handshakes[i].deadline <= after) refuse(i);
    }
    // 4. New connections. Refused at once when the places are taken; read at once otherwise, since the
    //    relay's first message usually came with its connection and proves it before anything else.
    if (!accepting || Steady::now() < resting_until) continue;
    client_threads_.reap();
    for (std::size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
      const int fd = ::accept4(listening_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EINTR || error == ECONNABORTED) break;
        if (base::accept_short_of_resources(error)) {
          resting_until = Steady::now() + kAcceptRest;
          break;
        }
        accepting = false;  // the listening socket itself is broken; connected clients go on
        break;
      }
      if (client_threads_.size() + admitted() >= kMaxBridgeConnections) {
        ::close(fd);
        note_refusal();
        continue;
      }
      handshakes.push_back(
          {fd, after + timings_.handshake, {}, BridgeHandshake(token_, allowed_origin()), false});
      if (!move_on(handshakes.size() - 1)) continue;
      // Room among the strangers: the oldest one's handshake ends.
      if (handshakes.size() - admitted() > kMaxUnauthenticatedBridgeConnections) {
        const auto oldest = std::find_if(handshakes.begin(), handshakes.end(),
                                         [](const Handshake& h) { return !h.exchange.admitted(); });
        refuse(static_cast<std::size_t>(oldest - handshakes.begin()));
      }
    }
  }
  for (const Handshake& handshake : handshakes) ::close(handshake.fd);
}

void NativeMessagingBridge::start_client(int fd, std::chrono::steady_clock::time_point deadline) {
  if (client_threads_.size() >= kMaxBridgeConnections) {
    ::close(fd);
    note_refusal();
    return;
  }
  // Listed before the thread starts, so a stop that comes while it runs finds the handle to shut down.
  Result<void> started = client_fds_.try_with_locked([fd](std::vector<int>& fds) { fds.push_back(fd); });
  if (started) {
    started = client_threads_.spawn("corvalune-native-client", [this, fd, deadline](std::stop_token) {
      serve_client(fd, deadline);
      auto closed = client_fds_.try_with_locked([fd](std::vector<int>& fds) {
        std::erase(fds, fd);
        ::close(fd);
      });
      // A failed list is never read again, so nothing can shut the handle down once it is closed.
      if (!closed) ::close(fd);
    });
    if (!started) {
      client_fds_.with_locked([fd](std::vector<int>& fds) { std::erase(fds, fd); });
    }
  }
  if (!started) {
    ::close(fd);
    note_refusal();
  }
}

}  // namespace corvalune::native_messaging
