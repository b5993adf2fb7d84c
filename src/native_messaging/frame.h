#pragma once
// The bridge frame, used on every leg (browser and relay on standard input and output, relay and
// application on the loopback socket): a 4-byte payload length in native byte order, then exactly one
// JSON value in UTF-8. Messages written here are compact, with object keys in ascending byte order.

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::native_messaging {

inline constexpr std::size_t kMaxFrameBytes = 1'048'576;
// Before a connection has proved the token, no handshake message comes anywhere near this size; a bigger
// announced length is refused before any buffer is allocated for it.
inline constexpr std::size_t kPreAuthFrameBytes = 4096;

inline constexpr std::string_view kPayloadLengthInvalid = "Native Messaging payload length is invalid";
inline constexpr std::string_view kFrameLengthInvalid = "Native Messaging frame length is invalid";

// How the descriptor is written and read: send/recv on a socket, write/read on a pipe or terminal.
enum class Channel { socket, stream };

// When a read must have finished, whatever the peer trickles; none waits as long as the descriptor does.
using ReadDeadline = std::optional<std::chrono::steady_clock::time_point>;
inline constexpr std::string_view kReadDeadlinePassed = "timed out";

// The compact text of a message; the payload length error when it is empty or above the limit.
Result<std::string> serialize_message(const nlohmann::json& message);

// Sends the length and the payload in one write (callers sharing a descriptor serialise whole frames).
Result<void> write_frame(int fd, const nlohmann::json& message, Channel channel = Channel::socket);

// One frame: the value, nothing at a normal end of stream (closed before or inside the length), or an
// error (announced length out of range, end inside the payload, I/O error, unreadable JSON, the deadline
// passed before the whole frame arrived).
Result<std::optional<nlohmann::json>> read_frame(int fd, std::size_t max_length = kMaxFrameBytes,
                                                 Channel channel = Channel::socket,
                                                 ReadDeadline deadline = std::nullopt);

}  // namespace corvalune::native_messaging
