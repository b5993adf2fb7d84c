#include "mcp/wire/socket_path.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/sha256.h"

namespace corvalune::mcp::wire {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const auto chunk = (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 16) |
                       (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2]));
    for (const int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(chunk >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    unsigned chunk = static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 16;
    if (rest == 2) chunk |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    out.push_back(kAlphabet[(chunk >> 18) & 0x3F]);
    out.push_back(kAlphabet[(chunk >> 12) & 0x3F]);
    if (rest == 2) out.push_back(kAlphabet[(chunk >> 6) & 0x3F]);
  }
  return out;
}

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
