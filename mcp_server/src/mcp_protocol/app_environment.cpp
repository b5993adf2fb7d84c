#include "mcp_protocol/app_environment.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/random.h"
#include "base/text.h"
#include "mcp_protocol/texts.h"

namespace corvalune::mcp_protocol {
namespace {

// The variable's value when it is set.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Set, valid UTF-8 (it goes into a JSON string) and not only white space.
bool is_usable(const std::optional<std::string_view>& value) {
  return value && base::is_valid_utf8(*value) && !base::is_blank(*value);
}

std::unexpected<ApplicationError> denied(std::string_view message) {
  return std::unexpected(ApplicationError::make(codes::kPermissionDenied, message));
}

}  // namespace

std::expected<Credentials, ApplicationError> read_credentials() {
  if (const auto access_token = environment("CORVALUNE_MCP_ACCESS_TOKEN"); is_usable(access_token)) {
    // The parts are used as written: a client id before the first dot, the secret (further dots
    // included) after it.
    const std::size_t dot = access_token->find('.');
    if (dot == std::string_view::npos) return denied(texts::kAccessTokenInvalid);
    const std::string_view client_id = access_token->substr(0, dot);
    const std::string_view secret = access_token->substr(dot + 1);
    if (base::is_blank(client_id) || base::is_blank(secret)) return denied(texts::kAccessTokenInvalid);
    return Credentials{std::string(client_id), std::string(secret)};
  }
  const auto client_id = environment("CORVALUNE_MCP_CLIENT_ID");
  if (!is_usable(client_id)) return denied(texts::kClientIdMissing);
  const auto token = environment("CORVALUNE_MCP_TOKEN");
  if (!is_usable(token)) return denied(texts::kTokenMissing);
  return Credentials{std::string(*client_id), std::string(*token)};
}

std::optional<std::string> socket_path() {
  auto variable = [](const char* name) -> base::Variable {
    if (auto value = environment(name)) return std::string(*value);
    return std::nullopt;
  };
  base::Environment lookup;
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "CORVALUNE_MCP_SOCKET"}) lookup.set(name, variable(name));
  return mcp::wire::socket_path(lookup);
}

std::string instance_lock_path() {
  constexpr std::string_view kLockName = "digital.yorv.corvalune.lock";
  if (const auto runtime = environment("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    struct stat info {};
    const std::string folder(*runtime);
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
        (info.st_mode & 077) == 0) {
      return fmt::format("{}/{}", folder, kLockName);
    }
  }
  return fmt::format("/tmp/corvalune-{}/{}", ::getuid(), kLockName);
}

std::string new_request_id() {
  // The id only pairs a reply with its request; without the random source the process id still does.
  const auto bytes = base::random_bytes(12);
  if (!bytes) return std::to_string(::getpid());
  return base64url(*bytes);
}

}  // namespace corvalune::mcp_protocol
