/*
 * Installs, removes and reports on a camera program kept in the user's own data folder, and tells
 * its cameras over a control socket whether to show their mark. Manager::command is the way in:
 * refusal may end the request at once, otherwise install, remove or check_properties sets status_,
 * and camera_step sends each camera a pulse and builds the View. A program counts as usable only
 * if the manifest beside it gives the expected identifier and the file's SHA-256. status_, the
 * time of the last check and the manifest result outlive a command, so one answer can depend on
 * the request before it.
 */
#include "manager.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Shared/channel.h"
#include "Shared/pulse.h"

namespace corvalune::watermark_library {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using camera_shared::kCameraPrefix;

constexpr std::string_view kCameraProgram = "CorvaluneCamera";
constexpr auto kPropertiesInterval = std::chrono::milliseconds(3000);
constexpr auto kStartWait = std::chrono::milliseconds(3000);

// A variable that is set but empty counts as unset, as the XDG folder variables require.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// A regular file only its owner may change, owned by this user or root.
bool is_protected(int fd) {
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // then read even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Gives the whole file or nothing: a file that is missing, not protected, unreadable or longer
// than the limit is nullopt, while an empty one is an empty string.
std::optional<std::string> read_protected(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool good = is_protected(fd);
  char buffer[64 * 1024];
  while (good) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has lost nothing and is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) good = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after each piece, so memory passes the limit by at most one buffer; a file of
    // exactly `limit` bytes is accepted.
    if (text.size() > limit) good = false;
  }
  ::close(fd);
  if (!good) return std::nullopt;
  return text;
}

// Writes lower-case digits, which is why manifest_value lowers A to F before the two are compared.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// The key includes its "=" and must start the line. The first line that has it decides: if its
// value is empty the result is nullopt, even when a later line has one. "SHA256=AB12 " with a
// carriage return gives "ab12".
std::optional<std::string> manifest_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    std::string value(line.substr(key.size()));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Applies to every value, not just digests: "Version=1.0B" is read as "1.0b", so whatever a
    // value is compared with needs its A to F in lower case.
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The folder resolved through every link; empty when it does not exist.
fs::path resolved(const fs::path& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return fs::path(buffer);
}

// Writes beside the target and renames, so the target is either the old file or the complete new
// one, already with its mode. A camera that is running keeps its old file, where writing into a
// running program would be refused. After a failure the partial file may stay; the next attempt
// removes it.
bool copy_file_private(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code error;
  fs::path partial = to;
  partial += ".partial";
  fs::remove(partial, error);
  if (!fs::copy_file(from, partial, fs::copy_options::overwrite_existing, error)) return false;
  fs::permissions(partial, mode, fs::perm_options::replace, error);
  if (error) return false;
  fs::rename(partial, to, error);
  return !error;
}

// One argument of a desktop entry's Exec line: quoted, with the characters the format reserves escaped
// (a path must not be able to add arguments or field codes). Line breaks cannot be written at all.
std::string exec_argument(std::string_view text) {
  // The path /a b/$x comes out as "/a b/\\$x", quotes included: the key file's reading turns the
  // two backslashes into one, and the quoting's reading then turns \$ into $.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\\\\\";  // a backslash escaped for the quoting, then again for the key file
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // the quoting's backslash, escaped for the key file
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Starts the camera detached from this process (its own session; the intermediate child is reaped here).
// The camera outlives the application, so it keeps none of its streams or descriptors (a pipe the
// application writes its log to would stay open for as long as the camera runs), and it starts with a
// fresh signal state: the application's threads block its quit signals, and a camera that inherited a
// blocked SIGTERM could not be asked to stop.
void spawn_detached(const std::vector<std::string>& args) {
  // Built before the fork: in a process with several threads the child may only make
  // async-signal-safe calls until it executes, and allocating memory is not one. The pointers
  // refer to the strings in args, which must stay unchanged until then.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    // The second fork leaves a process that does not lead its session, so it cannot gain a
    // controlling terminal. Its parent exits at once, so the system adopts it and this process
    // never has to reap the camera.
    if (::fork() == 0) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGCHLD, SIG_DFL);
      // If this gets a descriptor above 2, the close_range below closes it together with
      // everything inherited.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  // Only the short-lived first child is waited for. Whether the camera program really started is
  // not known here; install finds out by asking the socket.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Bytes from 0x80 up pass through as they are, so the result is valid JSON only for UTF-8 text.
std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The "Version=" of a component's manifest, if it has one.
std::optional<std::string> manifest_version(const fs::path& component) {
  // Appends to the file name and adds no separator, so the manifest of "CorvaluneCamera" is
  // "CorvaluneCamera.manifest" in the same folder.
  fs::path manifest = component;
  manifest += ".manifest";
  const auto text = read_protected(manifest, 64 * 1024);
  if (!text) return std::nullopt;
  return manifest_value(*text, "Version=");
}

}  // namespace

// Returns -1, 0 or 1 for a older than, equal to or newer than b. Digit runs are never converted to
// integers, so no length of number can overflow.
int compare_versions(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Runs of digits compare as numbers: leading zeros aside, the longer run is the larger.
      std::size_t end_a = i, end_b = j;
      while (end_a < a.size() && digit(a[end_a])) ++end_a;
      while (end_b < b.size() && digit(b[end_b])) ++end_b;
      while (i + 1 < end_a && a[i] == '0') ++i;
      while (j + 1 < end_b && b[j] == '0') ++j;
      // For "1.10" and "1.9" the runs are 2 and 1 digits long, so the first is newer. "1.02" and
      // "1.2" are equal, because the zero has been skipped.
      if (end_a - i != end_b - j) return end_a - i < end_b - j ? -1 : 1;
      if (const int order = a.substr(i, end_a - i).compare(b.substr(j, end_b - j)); order != 0)
        return order < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
      continue;
    }
    // Outside two digit runs, single characters compare by their code.
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text ends first it is the older: "1.2" comes before "1.2.0".
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

// With no cameras the result is {"status":"ready","cameras":[]} for the status "ready".
std::string encode_view(const View& view) {
  std::string out = "{\"status\":\"" + json_escape(view.status) + "\",\"cameras\":[";
  for (std::size_t i = 0; i < view.cameras.size(); ++i) {
    const auto& camera = view.cameras[i];
    if (i) out += ',';
    out += "{\"id\":\"" + json_escape(camera.id) + "\",\"name\":\"" + json_escape(camera.name) +
           "\",\"inUse\":" + (camera.in_use ? "true" : "false") + "}";
  }
  return out + "]}";
}

// All three fields must be there with their exact types, and other fields are ignored. Parsing is
// told not to throw, so bad text ends as nullopt too. The action's name is not checked here;
// refusal answers "unavailable" for one it does not know.
std::optional<Request> decode_request(std::string_view text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto action = value.find("action");
  const auto active = value.find("active");
  const auto chinese = value.find("chinese");
  if (action == value.end() || active == value.end() || chinese == value.end()) return std::nullopt;
  if (!action->is_string() || !active->is_boolean() || !chinese->is_boolean()) return std::nullopt;
  return Request{action->get<std::string>(), active->get<bool>(), chinese->get<bool>()};
}

// Both files go through read_protected, so a program that its group may write to fails even with
// the right digest. The whole program is held in memory while it is hashed, hence the 512 MiB
// limit.
bool component_matches_manifest(const fs::path& component, std::string_view identifier) {
  fs::path manifest_path = component;
  manifest_path += ".manifest";
  const auto manifest = read_protected(manifest_path, 64 * 1024);
  const auto bytes = read_protected(component, 512u * 1024 * 1024);
  if (!manifest || !bytes) return false;
  const auto named = manifest_value(*manifest, "Identifier=");
  const auto digest = manifest_value(*manifest, "SHA256=");
  return named && digest && *named == identifier && *digest == sha256_hex(*bytes);
}

Places Places::from_environment(const fs::path& library) {
  Places places;
  places.library = library;
  places.bundle = library.parent_path();
  const std::string home = env_or("HOME", "/");
  places.placed_folder =
      fs::path(env_or("XDG_DATA_HOME", home + "/.local/share")) / "digital.yorv.corvalune" / "camera";
  places.autostart_entry =
      fs::path(env_or("XDG_CONFIG_HOME", home + "/.config")) / "autostart" / "corvalune-camera.desktop";
  places.socket = camera_shared::control_socket_path();
  places.applications_dirs = {"/usr", "/opt"};
  // Where a development or test installation of the application lives.
  if (const char* extra = std::getenv("CORVALUNE_APPLICATIONS_DIR"); extra && *extra) {
    places.applications_dirs.emplace_back(extra);
  }
  return places;
}

// Hashing the program is costly, so the first answer is kept, whether true or false, and later
// requests reuse it. install does not rely on it for the copy it places, which it checks itself.
bool Manager::camera_signed() {
  if (!signed_for_installation_) {
    signed_for_installation_ =
        component_matches_manifest(places_.bundle / kCameraProgram, camera_shared::kExtensionId);
  }
  return *signed_for_installation_;
}

// The first reason found is the one reported and becomes the View's status. The checks before the
// action's own apply to "status" and "refresh" as well.
std::optional<std::string> Manager::refusal(const Request& request) {
  // The camera program must ship beside the library, as the build made it.
  struct stat info {};
  if (::stat((places_.bundle / kCameraProgram).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return "package_unavailable";
  }
  if (!camera_signed()) return "signing_required";
  // Camera access: video devices exist but none may be opened by this user.
  bool any = false;
  // One device that opens for reading and writing is enough. With no video device, or if /dev
  // cannot be listed, `any` stays false and the request goes on.
  bool allowed = false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev", error)) {
    if (!entry.path().filename().string().starts_with("video")) continue;
    any = true;
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0) allowed = true;
  }
  if (any && !allowed) return "permission_denied";
  if (request.action == "install" || request.action == "remove") {
    // Resolved first, so neither ".." nor a link can make another folder pass for an installed one.
    const fs::path bundle = resolved(places_.bundle);
    bool inside = false;
    for (const auto& dir : places_.applications_dirs) {
      const fs::path root = resolved(dir);
      if (bundle.empty() || root.empty()) continue;
      // The closing slash keeps a sibling out: "/usrlocal/x/" does not start with "/usr/". The
      // bundle gets one too, so a bundle that is the root folder itself counts as inside. "/"
      // already ends in one and would otherwise become "//".
      const std::string prefix = root == "/" ? "/" : root.string() + "/";
      if ((bundle.string() + "/").starts_with(prefix)) inside = true;
    }
    if (!inside) return "move_to_applications";
  } else if (request.action != "status" && request.action != "refresh") {
    return "unavailable";
  }
  return std::nullopt;
}

// Each failure leaves status_ at "unavailable". On success it stays "installing" until a later
// check_properties looks at the result.
void Manager::install() {
  status_ = "installing";
  const fs::path placed = places_.placed_folder / kCameraProgram;
  fs::path placed_manifest = placed;
  placed_manifest += ".manifest";
  std::error_code error;
  fs::create_directories(places_.placed_folder, error);
  // Neither this error nor the one before is looked at: a folder that could not be made shows up
  // as a failed copy below.
  fs::permissions(places_.placed_folder, fs::perms::owner_all, fs::perm_options::replace, error);
  fs::path shipped_manifest = places_.bundle / kCameraProgram;
  shipped_manifest += ".manifest";
  const auto exec_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const auto read_mode =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  // An installed camera newer than the one shipped here stays; the request fails.
  const auto installed_version = manifest_version(placed);
  const auto shipped_version = manifest_version(places_.bundle / kCameraProgram);
  // Stops only when both versions are known and the shipped one is lower, as 1.9 is against an
  // installed 1.10. The same version is copied again, which renews a damaged copy.
  if (installed_version && shipped_version && compare_versions(*shipped_version, *installed_version) < 0) {
    status_ = "unavailable";
    return;
  }
  // Between the two renames a new program stands beside the old manifest, so the pair is checked
  // only once both are in place.
  if (!copy_file_private(places_.bundle / kCameraProgram, placed, exec_mode) ||
      !copy_file_private(shipped_manifest, placed_manifest, read_mode) ||
      !component_matches_manifest(placed, camera_shared::kExtensionId)) {
    status_ = "unavailable";
    return;
  }
  // The entry is used at a later login, from another working directory, so it needs an absolute
  // path.
  const fs::path library = resolved(places_.library);
  fs::create_directories(places_.autostart_entry.parent_path(), error);
  {
    // The block closes the file before the camera is asked for or started; trunc replaces the
    // entry of an earlier install.
    std::ofstream entry(places_.autostart_entry, std::ios::trunc);
    entry << "[Desktop Entry]\nType=Application\nName=Corvalune Camera\nExec="
          << exec_argument(placed.string()) << " --library " << exec_argument(library.string())
          << "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    if (!entry) {
      status_ = "unavailable";
      return;
    }
  }
  // A camera that already answers is left running, and no second one is started.
  if (!camera_shared::ask_camera(places_.socket, R"({"op":"devices"})", 500)) {
    spawn_detached({placed.string(), "--library", library.string()});
    // The time is looked at only between asks, so the wait can pass three seconds by one ask. A
    // camera that has not answered by then is no failure here; the next status check reports it.
    const auto deadline = Clock::now() + kStartWait;
    while (Clock::now() < deadline &&
           !camera_shared::ask_camera(places_.socket, R"({"op":"devices"})", 500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The request has finished: the next status check asks at once.
  last_check_.reset();
}

void Manager::remove() {
  status_ = "removing";
  (void)camera_shared::ask_camera(places_.socket, R"({"op":"quit"})", 1000);
  // Removing a file that is not there is no error, so this also tidies up after a partial install.
  // The autostart entry goes first, so that a removal cut short does not leave a login entry for a
  // missing program.
  std::error_code error;
  fs::remove(places_.autostart_entry, error);
  fs::remove(places_.placed_folder / kCameraProgram, error);
  fs::path manifest = places_.placed_folder / kCameraProgram;
  manifest += ".manifest";
  fs::remove(manifest, error);
  last_check_.reset();
}

// Within three seconds of the last check status_ stays as it was, which spares the socket when
// status is asked often. install and remove clear the time, so their "installing" or "removing" is
// replaced at the next status request.
void Manager::check_properties() {
  const auto now = Clock::now();
  if (last_check_ && now - *last_check_ < kPropertiesInterval) return;
  // Set before the checks, so one that ends early also counts for the interval.
  last_check_ = now;
  struct stat info {};
  const bool placed = ::stat((places_.placed_folder / kCameraProgram).c_str(), &info) == 0 &&
                      ::stat(places_.autostart_entry.c_str(), &info) == 0;
  if (!placed) {
    status_ = "not_installed";
    return;
  }
  const auto reply = camera_shared::ask_camera(places_.socket, R"({"op":"devices"})", 1000);
  if (!reply) {
    // Registered but not running: it starts with the next login.
    status_ = "restart_required";
    return;
  }
  const Json listed = Json::parse(*reply, nullptr, false);
  // An empty "physical" list leaves this true, so a machine with no physical camera reports
  // "ready"; a reply without the list does not.
  bool every_output = listed.is_object() && listed.contains("physical") && listed["physical"].is_array();
  if (every_output) {
    for (const auto& camera : listed["physical"]) {
      if (!camera.is_object() || camera.value("output", false) != true) every_output = false;
    }
  }
  // A physical camera without its virtual video device waits for the administrator (v4l2loopback).
  status_ = every_output ? "ready" : "approval_required";
}

View Manager::camera_step(bool active, bool chinese) {
  // "ready" would contradict a camera that does not answer, so it becomes "unavailable"; another
  // status, such as "restart_required", already gives the reason and is kept.
  const auto failed = [this] { return View{status_ == "ready" ? "unavailable" : status_, {}}; };
  // Made once, so all cameras get the same state with the same time.
  const camera_shared::Pulse pulse =
      camera_shared::Pulse::make(active, chinese, camera_shared::host_uptime_ns());
  const auto reply = camera_shared::ask_camera(places_.socket, R"({"op":"devices"})");
  if (!reply) return failed();
  const Json listed = Json::parse(*reply, nullptr, false);
  if (!listed.is_object() || !listed.contains("devices") || !listed["devices"].is_array()) return failed();
  View view{status_, {}};
  for (const auto& device : listed["devices"]) {
    if (!device.is_object() || !device.contains("uid") || !device["uid"].is_string()) continue;
    const std::string uid = device["uid"].get<std::string>();
    if (!uid.starts_with(kCameraPrefix)) continue;
    // nlohmann reads a braced list of pairs that start with a string as an object. The doubled
    // braces round the pulse are therefore needed: with a single pair of braces, "properties"
    // would become a two-item array.
    const Json set = {
        {"op", "set"}, {"uid", uid}, {"properties", {{camera_shared::kPulseProperty, pulse.json()}}}};
    const auto written = camera_shared::ask_camera(places_.socket, set.dump());
    // One camera that does not answer ends the step with an empty list, though those set before it
    // keep the new pulse.
    if (!written) return failed();
    const Json answer = Json::parse(*written, nullptr, false);
    if (!answer.is_object() || !answer.contains("ok")) return failed();
    // Comes from the device list fetched before the pulse was sent. A count of 2 means in use; 0,
    // a missing field or anything but a non-negative whole number means not in use.
    const auto running = device.find("running");
    const bool in_use =
        running != device.end() && running->is_number_unsigned() && running->get<std::uint64_t>() != 0;
    std::string name =
        device.contains("name") && device["name"].is_string() ? device["name"].get<std::string>() : "";
    view.cameras.push_back(CameraEntry{uid, name.empty() ? "Corvalune" : name, in_use});
  }
  return view;
}

View Manager::command(const Request& request) {
  // A refused request returns here, before any camera is asked and with status_ unchanged.
  if (auto refused = refusal(request)) return View{*refused, {}};
  if (request.action == "install") {
    install();
  } else if (request.action == "remove") {
    // The cameras get an "off" pulse before the camera ends, so the last frames they show carry no mark.
    const View before = camera_step(false, request.chinese);
    remove();
    // The list was taken before the camera was told to quit, as asking again now could find nobody
    // to answer.
    return View{status_, before.cameras};
  } else {
    check_properties();
  }
  // Runs after an install as well, so a camera that has just started gets its first pulse in the
  // same request.
  return camera_step(request.active && request.action != "remove", request.chinese);
}

}  // namespace corvalune::watermark_library
