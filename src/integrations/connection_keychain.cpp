/*
 * Moves credentials between the keychain and callers, and retires the plain files that held them
 * before. Saving runs in a strict order of write, read back, compare and delete, so a file is
 * removed only after the keychain has returned the same bytes. Failures become fixed texts at each
 * step.
 */
#include "integrations/connection_keychain.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "base/unique_fd.h"

namespace corvalune::integrations::connection_keychain {
namespace {

constexpr std::string_view kStorageUnavailable = "storage_unavailable";

std::string status_text(std::string_view verb) {
  return std::string(verb) + " secure connection storage failed.";
}

}  // namespace

// Hashes the path's text as given, without normalising it: "/a/b" and "/a/./b" lead to different
// accounts, so callers must spell a path the same way each time.
std::string account_for(const std::filesystem::path& path) {
  base::Sha256 digest;
  digest.update(path.native());
  return base::to_hex(digest.finish());
}

Result<void> store_secret(platform::Keychain& keychain, const std::filesystem::path& path,
                          std::string_view bytes) {
  const std::string account = account_for(path);
  if (!keychain.save(kService, account, bytes)) return fail(uncoded, status_text("Save"));
  auto read_back = TRY(read_secret(keychain, account));
  if (!read_back || *read_back != bytes) return fail(uncoded, std::string(kVerificationFailed));
  // A failure here is returned although the keychain already holds the new bytes.
  return remove_legacy_file(path);
}

Result<std::optional<std::string>> read_secret(platform::Keychain& keychain, std::string_view account) {
  auto loaded = keychain.load(kService, account);
  if (!loaded) return fail(uncoded, status_text("Read"));
  return std::move(*loaded);
}

Result<void> remove_secret(platform::Keychain& keychain, std::string_view account) {
  if (!keychain.remove(kService, account)) return fail(uncoded, status_text("Remove"));
  return ok();
}

Result<void> remove_legacy_file(const std::filesystem::path& path) {
  struct stat status {};
  // lstat looks at the entry itself, so a link is seen as a link and refused below.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return ok();
    return fail(uncoded, std::string(kInspectLegacyFailed));
  }
  if (!S_ISREG(status.st_mode)) return fail(uncoded, std::string(kLegacyNotRegular));
  if (::unlink(path.c_str()) != 0) return fail(uncoded, std::string(kRemoveLegacyFailed));
  if (!path.has_parent_path()) return ok();
  // Syncing the folder makes the removal itself last through a crash; without it the deleted entry
  // could come back.
  base::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) return fail(uncoded, std::string(kSyncLegacyFailed));
  return ok();
}

Result<std::optional<std::string>> read_legacy_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(uncoded, std::string(kStorageUnavailable));
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) > kMaxBytes) {
    return fail(uncoded, std::string(kStorageUnavailable));
  }
  // O_NOFOLLOW makes the open fail if the path has become a link since the lstat above.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return fail(uncoded, std::string(kStorageUnavailable));
  int changed;
  do {
    changed = ::fchmod(file.get(), 0600);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) return fail(uncoded, std::string(kStorageUnavailable));
  std::string bytes;
  char chunk[8192];
  // The limit is checked again because the file may have grown since lstat. Exactly 98304 bytes
  // pass: the loop reads once more, gets 0 and stops, while one byte more ends it and is refused.
  while (bytes.size() <= kMaxBytes) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(uncoded, std::string(kStorageUnavailable));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxBytes) return fail(uncoded, std::string(kStorageUnavailable));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace corvalune::integrations::connection_keychain
