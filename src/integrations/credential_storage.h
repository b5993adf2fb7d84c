#pragma once
// One sign-in's credential kept as a secret of the connection keychain: an envelope {"version":1,
// "refresh_token":text} stored under the account named by the path of the plain file an older layout kept
// it in. Loading moves such a legacy file into the keychain (read back and compared) and deletes it;
// nothing is ever written outside the keychain. Import sources and calendar sign-ins use these routines
// with a spec each.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"

namespace corvalune::integrations::connection_keychain {

struct CredentialStorageSpec {
  std::string_view file_name;  // the legacy plain file in the data folder
  std::string provider;        // in the saved-authorization messages
  std::string product;         // in the encode message
  std::string kind;            // what is stored ("Granola sign-in")
  std::size_t limit = 65'536;  // of the envelope; the credential text may be half of it
};

// Where credentials live: the keychain and the data folder that names each item.
struct CredentialHome {
  platform::Keychain* keychain = nullptr;
  std::function<Result<std::filesystem::path>()> data_dir;
};

Result<std::filesystem::path> legacy_path(const CredentialHome& home, const CredentialStorageSpec& spec);
Result<std::string> wrap_secret(std::string_view credential, const CredentialStorageSpec& spec);
// The credential text of an envelope, none when its token is blank.
Result<std::optional<std::string>> read_envelope(std::string_view bytes, const CredentialStorageSpec& spec);

Result<void> store_credential(const CredentialHome& home, const CredentialStorageSpec& spec,
                              std::string_view credential);
// The stored credential text (a legacy file is moved into the keychain first), or none.
Result<std::optional<std::string>> load_credential(const CredentialHome& home, const CredentialStorageSpec& spec);
// Removes the legacy file and the keychain item; neither being there is success.
Result<void> remove_credential(const CredentialHome& home, const CredentialStorageSpec& spec);

}  // namespace corvalune::integrations::connection_keychain
