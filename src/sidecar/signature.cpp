/*
 * Accepts a component only if its SHA-256, identifier and team agree with the text manifest beside
 * it. verify_component opens the file, checks its type, owner and mode, hashes it and then calls
 * read_signing_info, which puts the manifest through the same ownership check and picks out its
 * values with signing_value. Checking and reading share one open descriptor per file, so both
 * concern the same file even if the path is replaced in between. The first step that fails ends
 * the check with its own text.
 */
#include "sidecar/signature.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.h"
#include "base/sha256.h"
#include "base/text.h"
#include "sidecar/diagnostics.h"

#ifndef CORVALUNE_TEAM_ID
// Used when the build defines no team. The manifest's TeamIdentifier must equal whichever value is
// compiled in.
#define CORVALUNE_TEAM_ID "CORVALUNE0"
#endif

namespace corvalune::sidecar {
namespace {

// A manifest is a few short lines; anything larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// Closes the descriptor on each way out of the scope. A negative value from a failed open is held
// but not closed, and copying is deleted because two owners would close the same number twice.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// EMFILE is the limit of this process, ENFILE that of the whole system. Neither says anything
// about the component, so callers report a resource limit instead of a refusal.
bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// A regular file that only its owner may change, and that owner is this user or root: nobody else can
// have put a different program or manifest there.
bool is_protected(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  // Modes 0755 and 0644 pass; 0664 fails on the group's write bit and 0646 on the others'.
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

base::Sentence unsigned_text(const std::filesystem::path& component) {
  return base::sentence("Corvalune refused an unsigned component: {0}", component.string());
}

// The SHA-256 of everything readable from `fd`, in lower-case hex; errno on a read error.
Result<std::string> sha256_hex(int fd) {
  base::Sha256 digest;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any byte arrives; that is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(uncoded, base::errno_text(errno));
    if (got == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  return base::to_hex(digest.finish());
}

}  // namespace

std::string_view configured_team_identifier() {
  return CORVALUNE_TEAM_ID;
}

std::filesystem::path manifest_path(const std::filesystem::path& component) {
  std::filesystem::path manifest = component;
  // Appends to the path text without a separator, where /= would add a directory level:
  // "dir/capture.bin" gives "dir/capture.bin.manifest".
  manifest += ".manifest";
  return manifest;
}

Result<void> verify_signature(const std::filesystem::path& component) {
  return verify_component(component, kComponentIdentifier);
}

Result<void> verify_component(const std::filesystem::path& component, std::string_view identifier) {
  const OpenFile file(::open(component.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // Saved at once, since later calls, including those that build the text, may overwrite errno.
    const int error = errno;
    if (out_of_descriptors(error)) return fail(uncoded, std::string(kResourceLimitText));
    return fail(uncoded, fmt::format("verify {}: {}", component.string(), base::errno_text(error)));
  }
  // Checked before hashing, because a digest says little about a file that another account may
  // rewrite afterwards.
  if (!is_protected(file.get())) return fail(uncoded, std::string(kModifiedComponentText));
  auto digest = sha256_hex(file.get());
  if (!digest) return fail(uncoded, fmt::format("verify {}: {}", component.string(), digest.error().text()));

  const SigningInfo info = TRY(read_signing_info(component));
  if (info.sha256 != *digest) return fail(uncoded, std::string(kModifiedComponentText));
  // Reached only with a matching digest, so a difference here means an intact component made out
  // to another name or team, which has its own text.
  if (info.identifier != identifier || info.team_identifier != configured_team_identifier()) {
    return fail(uncoded, std::string(kForeignComponentText));
  }
  return ok();
}

Result<SigningInfo> read_signing_info(const std::filesystem::path& component) {
  const std::filesystem::path manifest = manifest_path(component);
  const OpenFile file(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (out_of_descriptors(error)) return fail(uncoded, std::string(kResourceLimitText));
    // Only an absent manifest counts as unsigned at this point; another open error, such as
    // EACCES, is reported with its errno text.
    if (error == ENOENT || error == ENOTDIR) return fail(uncoded, unsigned_text(component));
    return fail(uncoded, fmt::format("inspect signed code {}: {}", component.string(), base::errno_text(error)));
  }
  if (!is_protected(file.get())) return fail(uncoded, unsigned_text(component));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return fail(uncoded, fmt::format("inspect signed code {}: {}", component.string(), base::errno_text(errno)));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after each append, so exactly 65536 bytes still pass and the text never grows beyond
    // 65536 + 4096 bytes.
    if (text.size() > kMaxManifestBytes) return fail(uncoded, unsigned_text(component));
  }

  SigningInfo info;
  auto identifier = signing_value(text, "Identifier=");
  if (!identifier) return fail(uncoded, "signed code has no identifier");
  auto team = signing_value(text, "TeamIdentifier=");
  if (!team) return fail(uncoded, "signed code has no team identifier");
  auto digest = signing_value(text, "SHA256=");
  if (!digest) return fail(uncoded, unsigned_text(component));
  info.identifier = std::move(*identifier);
  info.team_identifier = std::move(*team);
  // Lowered because the computed digest is lower-case hex and verify_component compares the two as
  // plain strings.
  info.sha256 = base::ascii_lower(std::move(*digest));
  return info;
}

std::optional<std::string> signing_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves an empty rest, which ends the loop. Without this case
    // npos + 1 would wrap to 0 and the same text would be searched forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The key must open the line, so a search for "Identifier=" does not stop at
    // "TeamIdentifier=".
    if (!line.starts_with(key)) continue;
    const std::string_view value = base::trim(line.substr(key.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace corvalune::sidecar
