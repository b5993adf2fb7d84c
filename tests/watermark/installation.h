#pragma once
// A private installation of the watermark's components for one test: the library and the camera (with
// their manifests) copied into an "applications" folder, and the user's folders (runtime, data, config)
// and the camera simulator's folder in a temporary folder, set in the environment the library and the
// camera read. The camera process the library starts is ended by its process id at the end.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Shared/channel.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::testing {

class Installation {
 public:
  explicit Installation(bool with_camera = true) {
    namespace fs = std::filesystem;
    const fs::path build = CORVALUNE_BUILD_DIR;
    fs::create_directories(bundle());
    fs::create_directories(simulator());
    for (const char* name : {"libcorvalune_watermark.so", "libcorvalune_watermark.so.manifest",
                             "CorvaluneCamera", "CorvaluneCamera.manifest"}) {
      if (!with_camera && std::string(name).starts_with("Corvalune")) continue;
      fs::copy_file(build / name, bundle() / name, fs::copy_options::overwrite_existing);
    }
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    ::setenv("HOME", temp_.path().c_str(), 1);
    ::setenv("CORVALUNE_APPLICATIONS_DIR", (temp_ / "apps").c_str(), 1);
    ::setenv("CORVALUNE_CAMERA_SIMULATOR", simulator().c_str(), 1);
  }
  ~Installation() { end_camera(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  std::filesystem::path bundle() const { return temp_ / "apps" / "corvalune"; }
  std::filesystem::path simulator() const { return temp_ / "sim"; }
  std::filesystem::path socket() const { return camera_shared::control_socket_path(); }
  const std::filesystem::path& root() const { return temp_.path(); }

  // Ends a running camera by its process id (found through the socket's peer credentials).
  void end_camera() {
    const std::string path = socket().string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    pid_t camera = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (auto peer = camera_shared::peer_of(fd); peer && peer->pid > 0 && peer->uid == ::getuid()) {
        camera = peer->pid;
        ::kill(camera, SIGTERM);
      }
    }
    ::close(fd);
    const auto gone = [&] { return !camera_shared::ask_camera(socket(), R"({"op":"devices"})", 200); };
    // A camera that does not stop when asked would keep this test's output streams open after it ends.
    if (!eventually(gone, std::chrono::seconds(5)) && camera > 0) ::kill(camera, SIGKILL);
  }

 private:
  TempDir temp_;
};

}  // namespace corvalune::testing
