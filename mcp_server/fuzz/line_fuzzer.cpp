// libFuzzer target over the server's line handler: each input is split at "\n" into lines that one
// server state handles in turn, the way the stdio loop would. The application is configured but not
// running (its socket folder does not exist), so application calls fail fast and their replies are
// exercised too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp_protocol/line_reader.h"
#include "mcp_protocol/message_loop.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ::setenv("CORVALUNE_MCP_ACCESS_TOKEN", "fuzz.secret", 1);
  ::setenv("CORVALUNE_MCP_SOCKET", "/nonexistent-corvalune-fuzz/corvalune-mcp-v1.sock", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvalune::mcp_protocol;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ServerState state;
  while (!input.empty() && !state.stop_after_reply) {
    const std::size_t end = input.find('\n');
    const std::size_t take = end == std::string_view::npos ? input.size() : end + 1;
    Line line;
    line.kept.assign(input.substr(0, take));
    line.length = take;
    (void)handle_line(state, line);
    input.remove_prefix(take);
  }
  return 0;
}
