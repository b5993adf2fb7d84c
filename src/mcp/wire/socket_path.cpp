#include "mcp/wire/socket_path.h"

#include <cstdlib>

#include "base/sha256.h"

namespace corvalune::mcp::wire {

std::string derived_socket_path(std::string_view home) {
  base::Sha256 hash;
  hash.update(home);
  const base::Sha256Digest digest = hash.finish();
  const std::string hex = base::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return "/tmp/digital.yorv.corvalune-" + hex + "/corvalune-mcp-v1.sock";
}

std::optional<std::string> socket_path() {
  if (const char* configured = std::getenv("CORVALUNE_MCP_SOCKET")) return std::string(configured);
  if (const char* home = std::getenv("HOME")) return derived_socket_path(home);
  return std::nullopt;
}

}  // namespace corvalune::mcp::wire
