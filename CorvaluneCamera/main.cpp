// CorvaluneCamera: republishes every physical camera as a virtual one carrying the watermark while the
// desktop application keeps its pulse alive.
//
//   CorvaluneCamera [--library <installed libcorvalune_watermark.so>] [--simulate <folder>]
//
// Without V4L2 capture devices (or with --simulate / CORVALUNE_CAMERA_SIMULATOR) it runs the simulator.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Shared/channel.h"
#include "camera.h"
#include "control_server.h"

namespace {
std::atomic<bool> quit{false};

// Makes `folder` as a private folder (0700). One this user owns that nobody else can write to is made
// private too: an earlier version created the runtime folder readable by all, and the control server
// refuses to listen in a folder that is not private. A folder of someone else, or one others can write
// to, is left as it is for the server to refuse.
void make_private_folder(const std::filesystem::path& folder) {
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
      (info.st_mode & 022) == 0 && (info.st_mode & 077) != 0)
    ::chmod(folder.c_str(), 0700);
}
}

int main(int argc, char** argv) {
  using namespace corvalune;
  std::filesystem::path library;
  std::filesystem::path simulate;
  if (const char* folder = std::getenv("CORVALUNE_CAMERA_SIMULATOR"); folder && *folder) simulate = folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--library") == 0) {
      std::error_code error;
      library = std::filesystem::canonical(argv[i + 1], error);
      if (error) library.clear();
    } else if (std::strcmp(argv[i], "--simulate") == 0) {
      simulate = argv[i + 1];
    }
  }
  const auto socket = camera_shared::control_socket_path();
  // The runtime folder holds the control socket and, without cameras, the simulator's frames: it is
  // made private before anything is placed in it.
  make_private_folder(socket.parent_path());
  if (simulate.empty() && !camera::v4l2_capture_devices_exist()) {
    simulate = socket.parent_path() / "simulated";
    make_private_folder(simulate);
  }
  if (!simulate.empty()) std::filesystem::create_directories(simulate);

  camera::CameraProvider provider(
      simulate.empty() ? camera::make_v4l2_backend() : camera::make_simulated_backend(simulate),
      camera_shared::host_uptime_ns);
  provider.reload();
  // Asked to end from the moment it can be reached: a SIGTERM sent as soon as the socket answers ends it
  // the way a quit does, not by the signal's default.
  std::signal(SIGTERM, [](int) { quit = true; });
  std::signal(SIGINT, [](int) { quit = true; });
  camera::ControlServer server(provider, library, [] { quit = true; });
  std::string error;
  if (!server.start(socket, error)) {
    std::fprintf(stderr, "Corvalune camera could not start: %s\n", error.c_str());
    return 1;
  }
  // Cameras come and go; look again every two seconds.
  int ticks = 0;
  while (!quit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (++ticks % 20 == 0) provider.reload();
  }
  for (const auto& camera : provider.cameras()) camera->disconnect();
  return 0;
}
