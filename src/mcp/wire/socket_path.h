#pragma once
// Where the application listens and the server connects. Both look in the same places, in this order:
//   1. CORVALUNE_MCP_SOCKET, unchanged;
//   2. "$XDG_RUNTIME_DIR/digital.yorv.corvalune/corvalune-mcp-v1.sock" when XDG_RUNTIME_DIR is an
//      absolute path (the folder the session gives each user, closed to others);
//   3. the path written in the pointer file under HOME ("~/.local/state/digital.yorv.corvalune/mcp-socket").
// Without a runtime folder the application makes a folder of its own in /tmp under a random name, so no
// other user can create it first, and writes its socket's path into the pointer file. It writes the
// pointer in the runtime case too, so a server started without XDG_RUNTIME_DIR (an assistant's bare
// environment) still finds the socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::mcp::wire {

inline constexpr std::string_view kSocketName = "corvalune-mcp-v1.sock";
// The longest socket path used (the platform's sun_path leaves room for 103 bytes and a NUL).
inline constexpr std::size_t kMaxSocketPath = 103;

// The server's lookup: the socket path by the order above in `environment`; none when no rule gives one.
std::optional<std::string> socket_path(const base::Environment& environment);

// Rule 2's path, when XDG_RUNTIME_DIR gives one that fits a socket address.
std::optional<std::string> runtime_socket_path(const base::Environment& environment);

// The pointer file under `home`.
std::string pointer_path(std::string_view home);

// The application's choice before it binds: the override, the runtime folder's path, or (without one)
// the socket in the folder the pointer names when that is still a private folder of this user, else in a
// new randomly named folder in /tmp (created 0700). The failure text for a folder that cannot be made.
Result<std::string> listening_socket_path(const base::Environment& environment);

// The refusal of a pointer folder or partial file that is a symbolic link (made by someone in advance),
// naming it; none when neither is.
std::optional<std::string> pointer_link_refusal(std::string_view home);

// Records where the application listens, replacing the pointer file in one step (0600). Nothing is
// written while CORVALUNE_MCP_SOCKET is set.
Result<void> write_pointer(const base::Environment& environment, std::string_view socket);

}  // namespace corvalune::mcp::wire
