/*
 * Turns JSON messages into length-prefixed frames on a descriptor and back. Writing checks the
 * size in serialize_message before a byte is sent; reading calls read_exact twice, for the length
 * and then for the payload, and with a deadline each chunk first waits in wait_readable. Nothing
 * is remembered between calls, so after an error part-way through a frame the next read would not
 * start at a frame boundary.
 */
#include "native_messaging/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "base/write_all.h"

namespace corvalune::native_messaging {
namespace {

enum class ReadEnd { complete, closed };

// Waits until the descriptor has something to read or the deadline passes (an error then).
Result<void> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that with 0.3 ms left the poll waits 1 ms instead of the deadline counting as
    // passed early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(uncoded, std::string(kReadDeadlinePassed));
    pollfd waiting{fd, POLLIN, 0};
    // The cap keeps the wait within poll's int argument. A poll that ends with nothing ready, or
    // is interrupted, goes round the loop, and the time left is worked out afresh.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return ok();
    if (ready < 0 && errno != EINTR) return fail(uncoded, base::errno_text(errno));
  }
}

// Exactly `size` bytes, or closed (with how many arrived), or an error.
Result<ReadEnd> read_exact(int fd, char* data, std::size_t size, std::size_t& received, Channel channel,
                           ReadDeadline deadline) {
  received = 0;
  while (received < size) {
    // The deadline is a fixed point in time, so a peer sending one byte at a time does not extend
    // it.
    if (deadline) TRY(wait_readable(fd, *deadline));
    const ssize_t got = channel == Channel::socket ? ::recv(fd, data + received, size - received, 0)
                                                   : ::read(fd, data + received, size - received);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(uncoded, base::errno_text(errno));
    }
    // End of stream is not an error at this level; read_frame decides what it means from the part
    // of the frame it was reading.
    if (got == 0) return ReadEnd::closed;
    received += static_cast<std::size_t>(got);
  }
  return ReadEnd::complete;
}

}  // namespace

Result<std::string> serialize_message(const nlohmann::json& message) {
  std::string payload;
  payload.reserve(128);
  payload = base::json::to_compact_string(message);
  if (payload.empty() || payload.size() > kMaxFrameBytes) return fail(uncoded, std::string(kPayloadLengthInvalid));
  return payload;
}

Result<void> write_frame(int fd, const nlohmann::json& message, Channel channel) {
  const std::string payload = TRY(serialize_message(message));
  // The cast cannot lose bits, as serialize_message has refused anything above kMaxFrameBytes.
  const auto length = static_cast<std::uint32_t>(payload.size());
  // One write: a peer that reads the frame as soon as it arrives finds it whole.
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += payload;
  return base::write_all(fd, frame, channel == Channel::socket ? base::WriteMode::send : base::WriteMode::write);
}

Result<std::optional<nlohmann::json>> read_frame(int fd, std::size_t max_length, Channel channel,
                                                 ReadDeadline deadline) {
  char prefix[4];
  std::size_t received = 0;
  const ReadEnd head = TRY(read_exact(fd, prefix, sizeof prefix, received, channel, deadline));
  if (head == ReadEnd::closed) return std::optional<nlohmann::json>();
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);
  // Both limits apply, so a caller passing a larger max_length still cannot go beyond
  // kMaxFrameBytes. The test must stay ahead of the allocation below, whose size the peer chooses.
  if (length == 0 || length > max_length || length > kMaxFrameBytes)
    return fail(uncoded, std::string(kFrameLengthInvalid));
  std::string payload(length, '\0');
  const ReadEnd body = TRY(read_exact(fd, payload.data(), payload.size(), received, channel, deadline));
  if (body == ReadEnd::closed) return fail(uncoded, "unexpected end of file");
  auto value = TRY(base::json::parse(payload));
  return std::optional<nlohmann::json>(std::move(value));
}

}  // namespace corvalune::native_messaging
