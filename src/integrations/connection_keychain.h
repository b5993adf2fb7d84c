#pragma once
// Every credential of the integrations lives in the system keychain, under one service, each document
// under an account derived from the path where an older layout kept it as a plain file. Nothing is ever
// written outside the keychain: when it refuses, the caller gets an error and no file is created. A legacy
// file is read once and deleted once its content is safely in the keychain.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"

namespace corvalune::integrations::connection_keychain {

inline constexpr std::string_view kService = "audio.pelmar.corvalune.connections.v1";

inline constexpr std::string_view kVerificationFailed = "Secure connection storage verification failed.";
inline constexpr std::string_view kInspectLegacyFailed = "Inspect legacy connection storage failed.";
inline constexpr std::string_view kLegacyNotRegular = "Legacy connection storage is not a regular file.";
inline constexpr std::string_view kRemoveLegacyFailed = "Remove legacy connection storage failed.";
inline constexpr std::string_view kSyncLegacyFailed = "Synchronize legacy connection removal failed.";
inline constexpr std::string_view kItemTooLarge = "Secure connection storage is unexpectedly large.";
inline constexpr std::string_view kLegacyTooLarge = "Legacy connection storage is unexpectedly large.";

// An item or a legacy file holds at most this many bytes.
inline constexpr std::size_t kMaxBytes = 98'304;

// The lowercase hexadecimal SHA-256 of the path's text: the keychain account of that document.
std::string account_for(const std::filesystem::path& path);

// Stores `bytes` as the item of `path`'s account, reads it back and compares, then removes a legacy file
// at `path`. The keychain's own failure texts are not passed on (they may name the session's details);
// the texts here say which step failed.
Result<void> store_secret(platform::Keychain& keychain, const std::filesystem::path& path,
                          std::string_view bytes);
// The item's bytes, or none when there is no item.
Result<std::optional<std::string>> read_secret(platform::Keychain& keychain, std::string_view account);
// Removes the item (a missing item counts as removed).
Result<void> remove_secret(platform::Keychain& keychain, std::string_view account);
// Deletes a regular file at `path` (never a link or a folder) and synchronises its folder.
Result<void> remove_legacy_file(const std::filesystem::path& path);
// The bytes of a regular file at `path` (fewer than kMaxBytes + 1; its mode narrowed to 0600), none when
// nothing is there, "storage_unavailable" otherwise.
Result<std::optional<std::string>> read_legacy_file(const std::filesystem::path& path);

}  // namespace corvalune::integrations::connection_keychain
