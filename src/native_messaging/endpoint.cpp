/*
 * Turns an endpoint descriptor into JSON text on disk and back into a checked struct. Writing runs
 * from write_endpoint_file through endpoint_text to write_json_atomically; reading parses the
 * text, checks the type and range of the fields, and only then judges their values. No state is
 * kept between calls, and a failure comes back as a Result whose text tells which step went wrong.
 */
#include "native_messaging/endpoint.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/random.h"

namespace corvalune::native_messaging {
namespace {

}  // namespace

Result<std::string> random_hex(std::size_t bytes) {
  auto hex = base::random_hex(bytes);
  if (!hex) return fail(uncoded, fmt::format("generate bridge token: {}", hex.error().text()));
  return hex;
}

Result<void> write_json_atomically(const std::filesystem::path& path, std::string_view text) {
  const auto parent = path.parent_path();
  // A bare file name such as "a.json" has an empty parent path, so it is refused here, before any
  // folder is created.
  if (parent.empty()) return fail(uncoded, fmt::format("{} has no parent directory", path.string()));
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return fail(uncoded, fmt::format("create {}: {}", parent.string(), error.message()));
  // Mode 0600 whatever the umask.
  if (auto written = base::write_file_atomically(path, text, 0600); !written)
    return fail(uncoded, fmt::format("write {}: {}", path.string(), written.error().text()));
  return ok();
}

std::string endpoint_text(const EndpointDescriptor& descriptor) {
  // Doubled braces print as single ones. The token passes through the JSON library, which adds its
  // quotes and escapes it.
  return fmt::format("{{\n  \"version\": {},\n  \"port\": {},\n  \"token\": {},\n  \"pid\": {}\n}}",
                     descriptor.version, descriptor.port, nlohmann::json(descriptor.token).dump(),
                     descriptor.pid);
}

Result<void> write_endpoint_file(const std::filesystem::path& path, const EndpointDescriptor& descriptor) {
  return write_json_atomically(path, endpoint_text(descriptor));
}

Result<EndpointDescriptor> read_endpoint_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that fails to open need not set errno; ENOENT then stands in, so the message never
  // reports error 0.
  if (!in) return fail(uncoded, fmt::format("read {}: {}", path.string(), base::errno_text(errno ? errno : ENOENT)));
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = base::json::parse(text.str(), {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
  if (!parsed) return fail(uncoded, fmt::format("parse {}: {}", path.string(), parsed.error().text()));
  constexpr std::string_view kInvalid = "Native Messaging endpoint descriptor is invalid";
  const auto& value = *parsed;
  // Checks the range before the casts below narrow the number: a port of 65536 gives nullopt here,
  // where a bare cast to 16 bits would turn it into 0. Negative, fractional and quoted numbers
  // give nullopt too.
  auto unsigned_field = [&](const char* name, std::uint64_t max) -> std::optional<std::uint64_t> {
    if (!value.is_object() || !value.contains(name) || !value[name].is_number_unsigned()) return std::nullopt;
    const auto number = value[name].get<std::uint64_t>();
    return number <= max ? std::optional(number) : std::nullopt;
  };
  const auto version = unsigned_field("version", 0xff);
  const auto port = unsigned_field("port", 0xffff);
  const auto pid = unsigned_field("pid", 0xffffffffu);
  if (!version || !port || !pid || !value.contains("token") || !value["token"].is_string()) {
    return fail(uncoded, fmt::format("parse {}: {}", path.string(), "missing or mistyped field"));
  }
  EndpointDescriptor descriptor{static_cast<std::uint8_t>(*version), static_cast<std::uint16_t>(*port),
                                value["token"].get<std::string>(), static_cast<std::uint32_t>(*pid)};
  // The token length follows from kTokenBytes: 32 random bytes make 64 hex characters.
  if (descriptor.version != 2 || descriptor.port == 0 || descriptor.token.size() != 64 || descriptor.pid == 0)
    return fail(uncoded, std::string(kInvalid));
  return descriptor;
}

}  // namespace corvalune::native_messaging
