/*
 * Loads, saves and removes the refresh token of a web calendar slot. The slot picks a descriptor,
 * whose file name joined to the data folder yields the keychain account, so the path matters even
 * when no file exists. Reading and writing share one token check, and loading falls back to the
 * legacy file only when the keychain has no item.
 */
#include "calendar/web_authorization.h"

#include <array>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "integrations/connection_keychain.h"

namespace corvalune::calendar {
namespace {

namespace keychain_store = integrations::connection_keychain;

// Indexed by slot; slot 4, the local calendar, has no row and throws std::out_of_range. Keychain
// accounts derive from these names, so renaming one would lose track of a saved sign-in.
constexpr std::array<AuthorizationDescriptor, 4> kDescriptors{{
    {"google-calendar-authorization.json", "Google", "Google Calendar", 16'384},
    {"google-calendar-authorization-2.json", "Google", "Google Calendar", 16'384},
    {"google-calendar-authorization-3.json", "Google", "Google Calendar", 16'384},
    {"microsoft-calendar-authorization.json", "Microsoft", "Outlook Calendar", 65'536},
}};

base::Sentence malformed(const AuthorizationDescriptor& descriptor) {
  return base::sentence("{0} returned a malformed Calendar authorization.", descriptor.provider_label);
}

Result<void> check_token(const AuthorizationDescriptor& descriptor, std::string_view token) {
  // A token may fill at most half of the record's cap: 8,192 bytes for Google, 32,768 for
  // Microsoft.
  if (base::is_blank(token) || base::has_control_characters(token) || token.size() > descriptor.max_bytes / 2)
    return fail(uncoded, malformed(descriptor));
  return ok();
}

// The refresh token of a saved record; a record that does not read is malformed.
Result<std::string> read_record(const AuthorizationDescriptor& descriptor, std::string_view bytes) {
  // Measured before parsing, so an oversized record is refused without building a document from
  // it.
  if (bytes.size() > descriptor.max_bytes) return fail(uncoded, malformed(descriptor));
  auto document = base::json::parse(bytes);
  if (!document || !document->is_object()) return fail(uncoded, malformed(descriptor));
  auto version = document->find("version");
  auto token = document->find("refresh_token");
  // The end checks come before the iterators are used. A version written as "1" or 1.0 is refused,
  // as it must be an unsigned integer.
  if (version == document->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1 ||
      token == document->end() || !token->is_string())
    return fail(uncoded, malformed(descriptor));
  std::string text = token->get<std::string>();
  TRY(check_token(descriptor, text));
  return text;
}

}  // namespace

const AuthorizationDescriptor& authorization_descriptor(std::size_t slot) {
  return kDescriptors.at(slot);
}

Result<std::optional<std::string>> load_authorization(platform::Keychain& keychain,
                                                      const std::filesystem::path& data_dir, std::size_t slot) {
  const AuthorizationDescriptor& descriptor = authorization_descriptor(slot);
  const std::filesystem::path path = data_dir / descriptor.name;
  auto stored = TRY(keychain_store::read_secret(keychain, keychain_store::account_for(path)));
  // A malformed keychain item is an error and does not lead to the legacy file.
  if (stored) return std::optional<std::string>(TRY(read_record(descriptor, *stored)));
  auto legacy = TRY(keychain_store::read_legacy_file(path));
  if (!legacy) return std::optional<std::string>();
  // Checked before the move, so a malformed file is neither stored nor deleted.
  std::string token = TRY(read_record(descriptor, *legacy));
  // Moved into the keychain: stored, read back and compared, then the plain file is deleted.
  TRY(keychain_store::store_secret(keychain, path, *legacy));
  return std::optional<std::string>(std::move(token));
}

Result<void> store_authorization(platform::Keychain& keychain, const std::filesystem::path& data_dir,
                                 std::size_t slot, const std::string& refresh_token) {
  const AuthorizationDescriptor& descriptor = authorization_descriptor(slot);
  TRY(check_token(descriptor, refresh_token));
  nlohmann::ordered_json record = {{"version", 1}, {"refresh_token", refresh_token}};
  return keychain_store::store_secret(keychain, data_dir / descriptor.name, base::json::to_compact_string(record));
}

Result<void> remove_authorization(platform::Keychain& keychain, const std::filesystem::path& data_dir,
                                  std::size_t slot) {
  const std::filesystem::path path = data_dir / authorization_descriptor(slot).name;
  // If this fails, the legacy file is left too. A file that outlived its keychain item would be
  // picked up again by the next load, so failures of both steps reach the caller.
  TRY(keychain_store::remove_secret(keychain, keychain_store::account_for(path)));
  return keychain_store::remove_legacy_file(path);
}

}  // namespace corvalune::calendar
