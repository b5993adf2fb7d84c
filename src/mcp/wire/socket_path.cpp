/*
 * Decides where the socket lies, for the side that connects (socket_path) and the side that
 * listens (listening_socket_path). Both try CORVALUNE_MCP_SOCKET, then a path under
 * XDG_RUNTIME_DIR, then the path kept in a pointer file under HOME, and this order must stay the
 * same in both or they would miss each other. When the pointer gives nothing usable, the listening
 * side makes a new folder under /tmp. write_pointer then records the chosen path, which is how a
 * later socket_path learns of it.
 */
#include "mcp/wire/socket_path.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/random.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "mcp/wire/texts.h"

namespace corvalune::mcp::wire {
namespace {

constexpr std::string_view kRuntimeFolder = "digital.yorv.corvalune";
constexpr std::string_view kPointerFolder = "/.local/state/digital.yorv.corvalune";
constexpr std::string_view kPointerName = "/mcp-socket";
constexpr std::string_view kTemporaryPrefix = "/tmp/digital.yorv.corvalune-";
constexpr std::size_t kPointerLimit = 4096;

}  // namespace

std::optional<std::string> runtime_socket_path(const base::Environment& environment) {
  const auto& runtime = environment.find("XDG_RUNTIME_DIR");
  // A relative folder would mean something else in each process, depending on its working
  // directory, so it counts as not set.
  if (!runtime || !runtime->starts_with('/')) return std::nullopt;
  std::string path = *runtime + "/" + std::string(kRuntimeFolder) + "/" + std::string(kSocketName);
  if (path.size() > kMaxSocketPath) return std::nullopt;  // too long to bind: the pointer's way instead
  return path;
}

namespace {

// "/tmp/x/s" gives "/tmp/x"; both "/s" and a name without a slash give "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// lstat looks at the link itself, where stat would follow it. A path that does not exist is not a
// link.
bool is_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The socket path the pointer file holds: one absolute path that fits a socket address. A pointer or a
// pointer folder that is a link is none of the application's writing, and is not read.
std::optional<std::string> read_pointer(const std::string& home) {
  const std::string pointer = pointer_path(home);
  if (is_link(parent_of(pointer))) return std::nullopt;
  // O_NOFOLLOW covers only the last part of the path, which is why the folder is tested separately
  // above. O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO.
  const base::UniqueFd in(::open(pointer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return std::nullopt;
  std::string text(kPointerLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(in.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // A folder at this name can be opened but not read; the text then stays empty and is refused
    // below.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The set is given with its length because it begins with a NUL, which would end an ordinary C
  // string at once. A NUL inside the path would cut it short in system calls, and a line break
  // left in the middle means more than one line.
  if (text.empty() || text.size() > kMaxSocketPath || !text.starts_with('/') ||
      text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return std::nullopt;
  return text;
}

// A real folder (not a link) of this user that nobody else may enter.
bool private_folder(const std::string& path) {
  // The mask picks the rights of group and others: 0700 & 0077 is 0 and passes, 0750 & 0077 is 050
  // and does not.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0077) == 0;
}

Result<std::string> new_temporary_folder() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = base::random_hex(8);
    if (!suffix) return fail(suffix.error());
    std::string folder = std::string(kTemporaryPrefix) + *suffix;
    // mkdir fails with EEXIST if anything has this name, a link included, so success means the
    // folder is new and made by this process. Only a taken name is worth another suffix; any other
    // error ends the attempts.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return fail(uncoded, std::string(base::errno_text(errno)));
  }
  return fail(uncoded, std::string(base::errno_text(EEXIST)));
}

Result<void> make_folders(const std::string& path) {
  // The search starts after the root slash: for "/a/b/c" the loop makes "/a" and "/a/b", and the
  // call after it makes the whole path. Folders that exist are accepted and keep their mode.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
      return fail(uncoded, base::errno_text(errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(uncoded, base::errno_text(errno));
  return ok();
}

}  // namespace

std::string pointer_path(std::string_view home) {
  return std::string(home) + std::string(kPointerFolder) + std::string(kPointerName);
}

std::optional<std::string> socket_path(const base::Environment& environment) {
  // Returned as it stands, with no test of its form or length and no fallback to the other places.
  if (const auto& configured = environment.find("CORVALUNE_MCP_SOCKET")) return configured;
  if (auto runtime = runtime_socket_path(environment)) return runtime;
  if (const auto& home = environment.find("HOME")) return read_pointer(*home);
  return std::nullopt;
}

Result<std::string> listening_socket_path(const base::Environment& environment) {
  if (const auto& configured = environment.find("CORVALUNE_MCP_SOCKET")) return *configured;
  if (auto runtime = runtime_socket_path(environment)) return *runtime;
  const auto& home = environment.find("HOME");
  if (!home) return fail(uncoded, "HOME is not set");
  // The folder of an earlier run, while it is still ours alone (a cleaner may have removed it).
  if (auto earlier = read_pointer(*home); earlier && private_folder(parent_of(*earlier))) return *earlier;
  // The folder is made with mode 0700, so once write_pointer has recorded the path, a later run
  // can find it again and pass the private_folder test above.
  const std::string folder = TRY(new_temporary_folder());
  return folder + "/" + std::string(kSocketName);
}

std::optional<std::string> pointer_link_refusal(std::string_view home) {
  // Links made in advance at these names would carry the write elsewhere; the pointer itself is
  // replaced by a rename, which replaces a link rather than following it.
  const std::string target = pointer_path(home);
  for (const std::string& path : {parent_of(target), target + ".partial"}) {
    if (is_link(path)) return fmt::format(fmt::runtime(texts::kPointerIsLink), path);
  }
  return std::nullopt;
}

Result<void> write_pointer(const base::Environment& environment, std::string_view socket) {
  // Both sides read this variable themselves, so no pointer is needed. It is written in the other
  // cases, also for a path under XDG_RUNTIME_DIR, so that a client started without that variable
  // can still find the socket.
  if (environment.find("CORVALUNE_MCP_SOCKET")) return ok();
  const auto& home = environment.find("HOME");
  if (!home) return fail(uncoded, "HOME is not set");
  // Has to come before make_folders, which takes EEXIST as success and so would accept a link in
  // place of the folder.
  if (auto refused = pointer_link_refusal(*home)) return fail(uncoded, std::move(*refused));
  const std::string target = pointer_path(*home);
  const std::string partial = target + ".partial";
  if (auto made = make_folders(parent_of(target)); !made)
    return fail(uncoded, fmt::format(fmt::runtime(texts::kWritePointer), target, made.error().text()));
  // The partial file lies in the same folder as the target, so a rename stays within one file
  // system. read_pointer strips the newline again.
  if (auto written = base::replace_file_through(partial, target, std::string(socket) + "\n", 0600); !written)
    return fail(uncoded, fmt::format(fmt::runtime(texts::kWritePointer), target, written.error().message()));
  return ok();
}

}  // namespace corvalune::mcp::wire
