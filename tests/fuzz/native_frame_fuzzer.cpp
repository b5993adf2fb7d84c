// The browser extension's frames, as its relay reads them from standard input or the loopback socket: the
// input is the byte stream (length prefixes in native byte order, then the payloads), read frame by frame
// under the full and under the pre-authentication limit until it ends or fails. A frame read is one JSON
// value; written again by the writer and read back from a socket it is the same value.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/write_all.h"
#include "native_messaging/frame.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_native_frame {

namespace nm = corvalune::native_messaging;

// The bytes a pipe takes without a reader.
constexpr std::size_t kMostInput = 60'000;

void round_trip(const nlohmann::json& value) {
  const auto text = nm::serialize_message(value);
  if (!text) return;  // its compact form is over the limit
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  int buffer = 4 * 1024 * 1024;
  (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (text->size() + 4 < 200'000 && nm::write_frame(pair[0], value)) {
    ::close(pair[0]);
    pair[0] = -1;
    const auto back = nm::read_frame(pair[1]);
    if (!back || !*back || **back != value) __builtin_trap();
  }
  if (pair[0] >= 0) ::close(pair[0]);
  ::close(pair[1]);
}

void read_stream(std::string_view bytes, std::size_t limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const bool written = corvalune::base::write_all(pipe_fds[1], bytes).has_value();
  ::close(pipe_fds[1]);
  if (!written) __builtin_trap();
  while (true) {
    const auto frame = nm::read_frame(pipe_fds[0], limit, nm::Channel::stream);
    if (!frame || !*frame) break;
    round_trip(**frame);
  }
  ::close(pipe_fds[0]);
}

}  // namespace fuzz_native_frame

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_native_frame;
  if (size > kMostInput) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_stream(bytes, nm::kMaxFrameBytes);
  read_stream(bytes, nm::kPreAuthFrameBytes);
  return 0;
}
