#pragma once
// The endpoint file through which the running application tells the relay which loopback port to
// connect to and which per-run token to prove, the atomic JSON file write that produces it (and the host
// manifests), and the random hex strings used for the token and the handshake nonces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::native_messaging {

inline constexpr std::string_view kEndpointFileName = "native-messaging-endpoint.json";
inline constexpr std::size_t kTokenBytes = 32;

struct EndpointDescriptor {
  std::uint8_t version = 2;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
};

// 2N lowercase hex characters from the system entropy source, or "generate bridge token: {error}".
Result<std::string> random_hex(std::size_t bytes);

// Creates the parent folders, writes ".<name>.<pid>.tmp" beside the target with mode 0600, flushes it to
// the device, and renames it onto the target.
Result<void> write_json_atomically(const std::filesystem::path& path, std::string_view text);

// The pretty-printed file text: four fields, two-space indent, no line break after the closing brace.
std::string endpoint_text(const EndpointDescriptor& descriptor);
Result<void> write_endpoint_file(const std::filesystem::path& path, const EndpointDescriptor& descriptor);

// Reads and checks the file as the relay does: "read {path}: {error}", "parse {path}: {error}" or
// "Native Messaging endpoint descriptor is invalid".
Result<EndpointDescriptor> read_endpoint_file(const std::filesystem::path& path);

}  // namespace corvalune::native_messaging
