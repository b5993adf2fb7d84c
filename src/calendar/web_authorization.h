#pragma once
// The saved sign-in of a web calendar slot ({"version": 1, "refresh_token": …}) in the connection
// keychain, under the account derived from the name an older layout used for a plain file in the data
// folder. Such a legacy file is moved into the keychain on first read: stored, read back and compared,
// and only then deleted.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"

namespace corvalune::calendar {

struct AuthorizationDescriptor {
  std::string_view name;
  std::string_view provider_label;
  std::string_view display_name;
  std::size_t max_bytes = 0;
};
// Slots 0 to 3.
const AuthorizationDescriptor& authorization_descriptor(std::size_t slot);

// The saved refresh token, none when nothing is saved.
Result<std::optional<std::string>> load_authorization(platform::Keychain& keychain,
                                                      const std::filesystem::path& data_dir, std::size_t slot);
Result<void> store_authorization(platform::Keychain& keychain, const std::filesystem::path& data_dir,
                                 std::size_t slot, const std::string& refresh_token);
// Removes the keychain item and any legacy file.
Result<void> remove_authorization(platform::Keychain& keychain, const std::filesystem::path& data_dir,
                                  std::size_t slot);

}  // namespace corvalune::calendar
