#pragma once
// The library's one working object: decides what each command may do, installs and removes the camera
// for this user, keeps the camera's status, writes a fresh pulse into every virtual camera and lists them.
//
// Installing means placing the camera program (checked against the build's manifest) in the user's data
// folder, registering it to start at login, starting it now, and checking that a virtual video device
// exists for each physical camera. Everything here runs one command at a time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvalune::watermark_library {

struct Request {
  std::string action;
  bool active = false;
  bool chinese = false;
};

struct CameraEntry {
  std::string id;
  std::string name;
  bool in_use = false;
};

struct View {
  std::string status;
  std::vector<CameraEntry> cameras;
};

// The reply's JSON text: compact, non-ASCII as UTF-8, '/' escaped.
std::string encode_view(const View& view);
// The request from its text; nothing unless an object with "action" (string), "active" and "chinese"
// (booleans).
std::optional<Request> decode_request(std::string_view text);

// Where the manager finds and puts things; filled from the library's own location and the environment.
struct Places {
  std::filesystem::path library;        // this library as loaded
  std::filesystem::path bundle;         // the folder it was loaded from
  std::filesystem::path placed_folder;  // where the camera is installed for the user
  std::filesystem::path autostart_entry;
  std::filesystem::path socket;
  std::vector<std::filesystem::path> applications_dirs;  // where an installed application lives
  static Places from_environment(const std::filesystem::path& library);
};

class Manager {
 public:
  explicit Manager(Places places) : places_(std::move(places)) {}
  View command(const Request& request);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> refusal(const Request& request);
  void install();
  void remove();
  void check_properties();
  View camera_step(bool active, bool chinese);
  bool camera_signed();

  Places places_;
  std::string status_ = "not_installed";
  std::optional<Clock::time_point> last_check_;  // none: the distant past
  std::optional<bool> signed_for_installation_;
};

// Orders version texts with runs of digits compared as numbers ("1.10" after "1.9"): -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

// The manifest check the build's components share: the file's SHA-256 must match "<file>.manifest", which
// must name `identifier`, and neither file may be writable by anyone but its owner (this user or root).
bool component_matches_manifest(const std::filesystem::path& component, std::string_view identifier);

}  // namespace corvalune::watermark_library
