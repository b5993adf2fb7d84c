#pragma once
// Serves the camera channel (Shared/channel.h). Every connection must come from this user; writes (a
// pulse, "quit") are accepted only from a process that has the installed watermark library mapped, so no
// other program of the user can switch the mark on or off.

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "camera.h"

namespace corvalune::camera {

class ControlServer {
 public:
  // `trusted_library`: the installed library's resolved path (empty: no writer is trusted).
  ControlServer(CameraProvider& provider, std::filesystem::path trusted_library,
                std::function<void()> on_quit);
  ~ControlServer();
  // Binds the socket; the reason on failure.
  bool start(const std::filesystem::path& socket, std::string& error);

  // One request line's reply (exposed for the connection loop); `may_write` says whether the peer passed
  // the library check.
  std::string handle(std::string_view line, bool may_write);

 private:
  void serve(std::stop_token stop);
  void serve_connection(int fd);

  CameraProvider& provider_;
  std::filesystem::path trusted_library_;
  std::function<void()> on_quit_;
  std::filesystem::path socket_;
  int listener_ = -1;
  std::jthread thread_;
};

}  // namespace corvalune::camera
