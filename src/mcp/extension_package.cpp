#include "mcp/extension_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mcp/registry.h"

namespace corvalune::mcp {
namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kServerEntry = "server/corvalune-mcp";
// Product settings of the package; the reserved .invalid domain until the product has its pages.
constexpr std::string_view kMakerName = "Corvalune";
constexpr std::string_view kProjectPage = "https://corvalune.invalid";
constexpr std::string_view kAssistantGuide = "https://corvalune.invalid/docs/ai-assistants";
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// CRC-32 with the ZIP polynomial (reflected 0xEDB88320).
std::uint32_t crc_of(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) crc = table[(crc ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string local_header(std::string_view name, std::uint32_t crc, std::uint32_t size) {
  std::string out("PK\x03\x04", 4);
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  out.append(name);
  return out;
}

std::string central_header(std::string_view name, std::uint32_t crc, std::uint32_t size, std::uint32_t mode,
                           std::uint32_t offset) {
  std::string out("PK\x01\x02", 4);
  put16(out, 0x0314);
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, mode << 16);
  put32(out, offset);
  out.append(name);
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

Result<void> write_package(int fd, const std::string& manifest, const std::string& server) {
  if (server.size() > kMaxU32) return fail("The MCP bridge is too large for an MCPB package.");
  const auto manifest_size = static_cast<std::uint32_t>(manifest.size());
  const auto server_size = static_cast<std::uint32_t>(server.size());
  const std::uint32_t manifest_crc = crc_of(manifest);
  const std::uint32_t server_crc = crc_of(server);
  TRY(write_all(fd, local_header(kManifestName, manifest_crc, manifest_size)));
  TRY(write_all(fd, manifest));
  TRY(write_all(fd, local_header(kServerEntry, server_crc, server_size)));
  TRY(write_all(fd, server));
  const std::uint64_t server_offset = 30 + kManifestName.size() + manifest.size();
  const std::uint64_t directory_offset = server_offset + 30 + kServerEntry.size() + server.size();
  const std::string directory = central_header(kManifestName, manifest_crc, manifest_size, 0100644, 0) +
                                central_header(kServerEntry, server_crc, server_size, 0100755,
                                               static_cast<std::uint32_t>(server_offset));
  if (directory_offset + directory.size() > kMaxU32) return fail("The MCPB package is too large.");
  std::string end("PK\x05\x06", 4);
  put16(end, 0);
  put16(end, 0);
  put16(end, 2);
  put16(end, 2);
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_offset));
  put16(end, 0);
  TRY(write_all(fd, directory));
  return write_all(fd, end);
}

}  // namespace

std::string extension_manifest() {
  // std::map keys: every object in ascending byte order.
  const nlohmann::json manifest{
      {"$schema", "https://raw.githubusercontent.com/modelcontextprotocol/mcpb/main/schemas/mcpb-manifest-v0.4.schema.json"},
      {"author", {{"name", std::string(kMakerName)}, {"url", std::string(kProjectPage)}}},
      {"compatibility", {{"platforms", {"linux"}}}},
      {"description", "Read-only access to completed local Corvalune recordings and meetings."},
      {"display_name", "Corvalune"},
      {"documentation", std::string(kAssistantGuide)},
      {"homepage", std::string(kProjectPage)},
      {"keywords", {"meetings", "transcripts", "local", "privacy"}},
      {"manifest_version", "0.4"},
      {"name", "corvalune"},
      {"server",
       {{"entry_point", std::string(kServerEntry)},
        {"mcp_config",
         {{"args", nlohmann::json::array()},
          {"command", "${__dirname}/" + std::string(kServerEntry)},
          {"env", {{"CORVALUNE_MCP_ACCESS_TOKEN", "${user_config.access_token}"}}}}},
        {"type", "binary"}}},
      {"tools_generated", true},
      {"user_config",
       {{"access_token",
         {{"description", "Paste the one-time access token shown by Corvalune."},
          {"required", true},
          {"sensitive", true},
          {"title", "Corvalune access token"},
          {"type", "string"}}}}},
      {"version", "0.1.4"}};
  return manifest.dump(2);
}

std::filesystem::path with_extension_mcpb(const std::filesystem::path& chosen) {
  const std::string extension = chosen.extension().string();
  if (base::lower_case(extension) == ".mcpb") return chosen;
  std::filesystem::path out = chosen;
  out.replace_extension(".mcpb");
  return out;
}

Result<void> build_mcpb_package(const std::filesystem::path& server_path, const std::filesystem::path& destination) {
  std::string server;
  {
    std::ifstream in(server_path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      return fail("Read the packaged MCP bridge at " + base::to_valid_utf8(server_path.string()) + ": " +
                  std::strerror(errno ? errno : ENOENT));
    }
    server = std::move(bytes).str();
  }
  const std::string manifest = extension_manifest();
  const std::string token = TRY(random_token(8));
  std::filesystem::path temporary = destination;
  temporary.replace_extension(".mcpb." + token + ".tmp");

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Create the Claude Desktop extension: " + std::string(std::strerror(errno)));
  auto written = write_package(fd, manifest, server);
  if (written) {
    int synced = 0;
    do synced = ::fsync(fd);
    while (synced != 0 && errno == EINTR);
    if (synced != 0) written = fail("Save the Claude Desktop extension: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // rename replaces an existing file in one step: the destination is never missing or half-written.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail("Install the Claude Desktop extension file: " + std::string(std::strerror(error)));
  }
  return ok();
}

}  // namespace corvalune::mcp
