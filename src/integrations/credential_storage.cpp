#include "integrations/credential_storage.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "integrations/connection_keychain.h"

namespace corvalune::integrations::connection_keychain {
namespace {

base::Sentence malformed_saved(const CredentialStorageSpec& spec) {
  return base::sentence("Saved {0} authorization is malformed.", spec.provider);
}

// Trimmed text without control characters and within half the limit, or none.
std::optional<std::string_view> acceptable_text(std::string_view text, const CredentialStorageSpec& spec) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty() || base::has_control_characters(trimmed) || trimmed.size() > spec.limit / 2)
    return std::nullopt;
  return trimmed;
}

Result<std::string> read_file_bounded(int fd, std::size_t limit) {
  std::string bytes;
  char chunk[8192];
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(uncoded, base::errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Result<std::filesystem::path> legacy_path(const CredentialHome& home, const CredentialStorageSpec& spec) {
  auto dir = home.data_dir ? home.data_dir() : Result<std::filesystem::path>(fail(uncoded, std::string("no data folder")));
  if (!dir) return fail(uncoded, base::sentence("Resolve local {0} storage: {1}", spec.kind, dir.error().text()));
  return *dir / spec.file_name;
}

Result<std::string> wrap_secret(std::string_view credential, const CredentialStorageSpec& spec) {
  auto text = acceptable_text(credential, spec);
  if (!text) return fail(uncoded, base::sentence("{0} returned a malformed {1}.", spec.provider, spec.kind));
  nlohmann::ordered_json envelope;
  envelope["version"] = 1;
  envelope["refresh_token"] = std::string(*text);
  return base::json::to_compact_string(envelope);
}

Result<std::optional<std::string>> read_envelope(std::string_view bytes, const CredentialStorageSpec& spec) {
  auto parsed = base::json::parse(bytes);
  if (!parsed) return fail(uncoded, malformed_saved(spec));
  static constexpr std::string_view kMembers[] = {"version", "refresh_token"};
  if (parsed->is_array() && parsed->size() != 2) return fail(uncoded, malformed_saved(spec));
  auto record = base::json::record_fields(*parsed, kMembers);
  if (!record) return fail(uncoded, malformed_saved(spec));
  auto version = record->find("version");
  auto token = record->find("refresh_token");
  if (version == record->end() || token == record->end() || !version->is_number_unsigned() || !token->is_string() ||
      version->get<std::uint64_t>() > 255)
    return fail(uncoded, malformed_saved(spec));
  if (version->get<std::uint64_t>() != 1)
    return fail(uncoded, base::sentence("Saved {0} authorization has an unsupported version.", spec.provider));
  const std::string& text = token->get_ref<const std::string&>();
  if (base::trim(text).empty()) return std::optional<std::string>();
  auto accepted = acceptable_text(text, spec);
  if (!accepted) return fail(uncoded, malformed_saved(spec));
  return std::optional<std::string>(std::string(*accepted));
}

Result<void> store_credential(const CredentialHome& home, const CredentialStorageSpec& spec,
                              std::string_view credential) {
  const std::filesystem::path path = TRY(legacy_path(home, spec));
  const std::string envelope = TRY(wrap_secret(credential, spec));
  return store_secret(*home.keychain, path, envelope);
}

Result<std::optional<std::string>> load_credential(const CredentialHome& home, const CredentialStorageSpec& spec) {
  const std::filesystem::path path = TRY(legacy_path(home, spec));
  const std::string account = account_for(path);
  if (auto item = TRY(read_secret(*home.keychain, account))) {
    if (item->size() > spec.limit) return fail(uncoded, std::string(kItemTooLarge));
    auto text = TRY(read_envelope(*item, spec));
    TRY(remove_legacy_file(path));
    return text;
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(uncoded, 
        base::sentence("Inspect saved {0} authorization: {1}", spec.provider, base::errno_text(errno)));
  }
  if (!S_ISREG(status.st_mode))
    return fail(uncoded, base::sentence("Saved {0} authorization is not a regular file.", spec.provider));
  if (static_cast<std::size_t>(status.st_size) > spec.limit)
    return fail(uncoded, base::sentence("Saved {0} authorization is unexpectedly large.", spec.provider));
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0)
    return fail(uncoded, base::sentence("Read saved {0} authorization: {1}", spec.provider, base::errno_text(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0)
    return fail(uncoded, 
        base::sentence("Inspect saved {0} authorization: {1}", spec.provider, base::errno_text(errno)));
  if (!S_ISREG(opened.st_mode) || static_cast<std::size_t>(opened.st_size) > spec.limit)
    return fail(uncoded, base::sentence("Saved {0} authorization is not a bounded regular file.", spec.provider));
  if ((opened.st_mode & 077) != 0) {
    int changed;
    do {
      changed = ::fchmod(file.get(), 0600);
    } while (changed != 0 && errno == EINTR);
    if (changed != 0)
      return fail(uncoded, 
          base::sentence("Protect saved {0} authorization: {1}", spec.provider, base::errno_text(errno)));
  }
  auto bytes = read_file_bounded(file.get(), spec.limit);
  if (!bytes)
    return fail(uncoded, base::sentence("Read saved {0} authorization: {1}", spec.provider, bytes.error().text()));
  if (bytes->size() > spec.limit)
    return fail(uncoded, base::sentence("Saved {0} authorization is unexpectedly large.", spec.provider));
  auto text = TRY(read_envelope(*bytes, spec));
  if (!text) return text;
  const std::string envelope = TRY(wrap_secret(*text, spec));
  if (envelope.size() > spec.limit) return fail(uncoded, std::string(kLegacyTooLarge));
  TRY(read_envelope(envelope, spec));
  TRY(store_secret(*home.keychain, path, envelope));
  return text;
}

Result<void> remove_credential(const CredentialHome& home, const CredentialStorageSpec& spec) {
  const std::filesystem::path path = TRY(legacy_path(home, spec));
  TRY(remove_legacy_file(path));
  return remove_secret(*home.keychain, account_for(path));
}

}  // namespace corvalune::integrations::connection_keychain
