// The MCP server's reader of the application's reply line: the input is everything the socket gives back
// to one request. Only the first line counts; a reply is a result or an error the server can write
// again and read back unchanged, and anything else is one of the server's own failures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <nlohmann/json.hpp>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "mcp_protocol/app_client.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_mcp_reply {

namespace protocol = corvalune::mcp_protocol;

// The reply read from a descriptor holding exactly `bytes`, as the socket would give them.
protocol::AppReply read_from(std::string_view bytes) {
  const int fd = ::memfd_create("mcp-reply", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (std::string_view left = bytes; !left.empty();) {
    const ssize_t written = ::write(fd, left.data(), left.size());
    if (written <= 0) __builtin_trap();
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  protocol::AppReply reply = protocol::read_reply(fd);
  ::close(fd);
  return reply;
}

}  // namespace fuzz_mcp_reply

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_mcp_reply;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const protocol::AppReply reply = read_from(input);
  // Bytes after the first line feed change nothing.
  if (const std::size_t end = input.find('\n'); end != std::string_view::npos) {
    const protocol::AppReply first = read_from(input.substr(0, end + 1));
    if (first != reply) __builtin_trap();
  }
  if (reply && reply->is_null()) __builtin_trap();  // a missing or null result is the server's own failure
  // What was read survives being written as a reply line and read again.
  const std::string again = corvalune::mcp::wire::encode_response(reply);
  if (again.size() <= protocol::kMaxLineBytes && read_from(again) != reply) __builtin_trap();
  return 0;
}
