// The web shell's bridge frames after the token check: each input is the text frames of one bridge
// connection, one per line, handed to the shell's frame hook as the WebSocket session would hand them.
// A first byte of 0x01 opens the connection from the second window instead of the main one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web_shell_probe.h"

using corvalune::shell::web::WebShellProbe;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)WebShellProbe::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::atomic<std::uint64_t> next_connection{1u << 20};  // far from the server's own numbering
  auto& probe = WebShellProbe::instance();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool from_panel = input.starts_with('\x01');
  if (from_panel) input.remove_prefix(1);
  const auto connection = next_connection++;
  if (!probe.open(connection, from_panel ? probe.panel_id : probe.main_id)) return 0;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    probe.message(connection, std::string(input.substr(0, end)));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  probe.close(connection);
  return 0;
}
