#include "mcp/wire/socket_path.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/sha256.h"

namespace corvalune::mcp::wire {

std::string derived_socket_path(std::string_view home) {
  base::Sha256 hash;
  hash.update(home);
  const base::Sha256Digest digest = hash.finish();
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "/tmp/digital.yorv.corvalune-" + hex + "/corvalune-mcp-v1.sock";
}

std::optional<std::string> socket_path() {
  if (const char* configured = std::getenv("CORVALUNE_MCP_SOCKET")) return std::string(configured);
  if (const char* home = std::getenv("HOME")) return derived_socket_path(home);
  return std::nullopt;
}

}  // namespace corvalune::mcp::wire
