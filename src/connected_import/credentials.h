#pragma once
// The sign-in of one import source: the OAuth client the application registered with the source, the
// tokens and where to renew them, and the account the source reported. Kept whole, as compact JSON, in
// the connection keychain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connected_import/sources.h"

namespace corvalune::connected_import {

struct Credentials {
  std::uint8_t version = 1;
  ImportSource source = ImportSource::granola;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string token_endpoint;
  std::string resource;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::optional<std::string> account;
  bool operator==(const Credentials&) const = default;
};

// Compact JSON with the members in their fixed order.
std::string credentials_json(const Credentials& credentials);
// Reads the object (or the array of the ten values in order); unknown members are ignored, a repeated one,
// a wrong type or a bad source word is refused.
Result<Credentials> parse_credentials(std::string_view text);

}  // namespace corvalune::connected_import
