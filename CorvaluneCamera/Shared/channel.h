#pragma once
// The channel between the watermark library and the camera: a Unix stream socket in the user's runtime
// folder, one JSON request per line and one JSON reply per line. It stands where the camera framework's
// device properties would be: "devices" lists the virtual cameras, "get" and "set" read and write a
// camera's properties (the pulse among them), "stream" and "setStream" its stream's format, "start" and
// "stop" count stream clients, "provider" names the maker, "quit" ends the camera (removal).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace corvalune::camera_shared {

// $XDG_RUNTIME_DIR/corvalune-camera/control.sock, else /tmp/corvalune-camera-<uid>/control.sock.
std::filesystem::path control_socket_path();

// One request, one reply, within `timeout_ms`; nothing when the camera does not answer.
std::optional<std::string> ask_camera(const std::filesystem::path& socket, std::string_view request_line,
                                      int timeout_ms = 2000);

// Who is on the other end of a connected Unix socket.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
std::optional<Peer> peer_of(int fd);

// Whether process `pid` has the file `library` (by device and inode) mapped: it was started from, or has
// loaded, that library.
bool process_maps_file(pid_t pid, const std::filesystem::path& library);

}  // namespace corvalune::camera_shared
