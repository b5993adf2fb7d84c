#pragma once
// The desktop assistant's extension package (MCPB, manifest version 0.4): a stored ZIP with the manifest
// and a copy of corvalune-mcp. It holds no credential; the assistant asks the user for the access token
// and hands it to the server in its environment.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvalune::mcp {

inline constexpr std::string_view kExtensionFileName = "Corvalune-0.1.4.mcpb";
inline constexpr std::string_view kExtensionFilterName = "Claude Desktop extension";

// The manifest text, pretty-printed with two spaces, keys in byte order.
std::string extension_manifest();

// `chosen` with the extension "mcpb" (kept when it already has it in any case).
std::filesystem::path with_extension_mcpb(const std::filesystem::path& chosen);

// Writes the package to a temporary file beside `destination`, syncs it, and renames it over the
// destination, so an existing file is replaced only by a complete package.
Result<void> build_mcpb_package(const std::filesystem::path& server_path, const std::filesystem::path& destination);

}  // namespace corvalune::mcp
