// libcorvalune_watermark.so through its one C entry point, with the camera simulator behind it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "Shared/pulse.h"
#include "watermark/installation.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using Entry = std::intptr_t (*)(const char*, char*, std::intptr_t);

// Every test starts with its own fresh Installation. A test may change the installed files first,
// then loads the library with open or open_installed. Only after that is entry_ set, which command
// calls without checking it.
class LibraryTest : public ::testing::Test {
 protected:
  void open(const std::filesystem::path& file) {
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle_) << ::dlerror();
    entry_ = reinterpret_cast<Entry>(::dlsym(handle_, "corvalune_watermark_command"));
    ASSERT_TRUE(entry_);
  }
  void open_installed() { open(installation_->bundle() / "libcorvalune_watermark.so"); }
  // The reply of one command, as JSON.
  Json command(const std::string& action, bool active = false) {
    // The entry point returns the reply's length in bytes without a terminating NUL, which is why
    // the last counted byte is checked to be text.
    char out[16384] = {};
    const std::string request = Json{{"action", action}, {"active", active}, {"chinese", false}}.dump();
    const std::intptr_t length = entry_(request.c_str(), out, sizeof out);
    EXPECT_GT(length, 0) << action;
    // A zero or negative length must not become a string size, so the helper hands back a null
    // value and the caller's own comparison fails too.
    if (length <= 0) return Json();
    EXPECT_NE(out[length - 1], '\0');
    return Json::parse(std::string(out, static_cast<std::size_t>(length)));
  }
  // Asks the camera process itself over its socket rather than the library, so a test sees what
  // really arrived there. Gives nothing when the camera does not answer; a reply lacking the
  // property hands decode an empty string.
  std::optional<camera_shared::Pulse> pulse_of(const std::string& uid) {
    const auto reply =
        camera_shared::ask_camera(installation_->socket(), Json{{"op", "get"}, {"uid", uid}}.dump());
    if (!reply) return std::nullopt;
    return camera_shared::Pulse::decode(Json::parse(*reply).value("4cc_cvwm_glob_flag", ""));
  }

  std::unique_ptr<Installation> installation_ = std::make_unique<Installation>();
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
};

TEST_F(LibraryTest, RefusesMalformedCallsWithoutRunningACommand) {
  open_installed();
  char out[64] = {};
  // Well formed, though the action is unknown: it would get a reply with a length above zero, so
  // each 0 below comes from the bad pointer or size alone.
  const std::string good = R"({"action":"bogus","active":true,"chinese":false})";
  EXPECT_EQ(entry_(nullptr, out, sizeof out), 0);
  EXPECT_EQ(entry_(good.c_str(), nullptr, 64), 0);
  EXPECT_EQ(entry_(good.c_str(), out, 0), 0);
  EXPECT_EQ(entry_(good.c_str(), out, -1), 0);
  // In turn: a missing member, a number where a boolean is due, an array instead of an object, and
  // text cut off after the brace.
  for (const std::string bad : {R"({"action":"status","active":true})",
                                R"({"action":"status","active":1,"chinese":false})", R"(["status"])", "{"}) {
    EXPECT_EQ(entry_(bad.c_str(), out, sizeof out), 0) << bad;
  }
  // A request is read up to its NUL within the first 1024 bytes.
  std::string padded = good;
  // Blanks after the opening brace keep the JSON valid while its length grows to 1023 characters,
  // which puts the NUL in byte 1024, the last one looked at. One more blank moves it to byte 1025
  // and the call is refused.
  padded.insert(1, std::string(1023 - good.size(), ' '));
  ASSERT_EQ(padded.size(), 1023u);
  char reply[256] = {};
  EXPECT_GT(entry_(padded.c_str(), reply, sizeof reply), 0);
  padded.insert(1, " ");
  EXPECT_EQ(entry_(padded.c_str(), reply, sizeof reply), 0);
  // Other members are ignored; an unknown action is answered "unavailable" without cameras.
  const std::string extra = R"({"action":"bogus","active":true,"chinese":false,"extra":5})";
  const std::intptr_t length = entry_(extra.c_str(), reply, sizeof reply);
  EXPECT_EQ(std::string(reply, static_cast<std::size_t>(length)), R"({"status":"unavailable","cameras":[]})");
  // A reply that does not fit is measured, not written.
  char small[10];
  // Filled with a known letter so that even a partly written reply would show.
  std::fill(std::begin(small), std::end(small), 'x');
  // The reply is 37 bytes long and the buffer holds 10; the call still returns 37, so a caller can
  // tell what size it needs.
  EXPECT_EQ(entry_(extra.c_str(), small, sizeof small), length);
  EXPECT_EQ(std::string(small, sizeof small), std::string(10, 'x'));
}

TEST_F(LibraryTest, WithoutTheCameraBesideItEveryActionIsPackageUnavailable) {
  // The old installation must be gone before the new one is made. Its destructor looks up the
  // camera's socket afresh, and the new constructor changes the environment for the whole process.
  installation_.reset();
  installation_ = std::make_unique<Installation>(false);
  open_installed();
  for (const char* action : {"status", "install", "remove", "refresh"}) {
    EXPECT_EQ(command(action), Json::parse(R"({"status":"package_unavailable","cameras":[]})")) << action;
  }
}

TEST_F(LibraryTest, AModifiedCameraIsRefused) {
  // One extra byte makes the camera differ from its manifest, which is left as it was.
  std::ofstream(installation_->bundle() / "CorvaluneCamera", std::ios::app) << "x";
  open_installed();
  // The refusal comes before anything is copied, so the user's data folder holds no camera
  // afterwards.
  EXPECT_EQ(command("install")["status"], "signing_required");
  EXPECT_FALSE(
      std::filesystem::exists(installation_->root() / "data/digital.yorv.corvalune/camera/CorvaluneCamera"));
}

// The application's folder is resolved before its place is checked: a link inside the applications
// folder that leads elsewhere does not count, nor does a path with "..".
TEST_F(LibraryTest, InstallsOnlyFromInsideTheApplicationsFolder) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = installation_->root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The whole bundle is copied, manifests included, so that only the place can be the reason for
  // the refusal.
  for (const auto& entry : fs::directory_iterator(installation_->bundle())) {
    fs::copy_file(entry.path(), elsewhere / entry.path().filename());
  }
  fs::create_directory_symlink(elsewhere, installation_->root() / "apps" / "linked");
  open(installation_->root() / "apps" / "linked" / "libcorvalune_watermark.so");
  EXPECT_EQ(command("install")["status"], "move_to_applications");
  EXPECT_EQ(command("remove")["status"], "move_to_applications");
  EXPECT_EQ(command("status")["status"], "not_installed");  // status works from anywhere
}

// Setting up over an installed camera replaces it unless the installed one is newer.
TEST_F(LibraryTest, ReplacesAnInstalledCameraUnlessItIsNewer) {
  namespace fs = std::filesystem;
  struct Case {
    std::string installed, shipped;
    bool replaced;
  };
  // Versions compare part by part as numbers: 1.10 is newer than 1.9, although it sorts lower as
  // text. Equal versions are replaced as well; only 1.10 over 1.2 is kept.
  for (const Case& c : {Case{"1.9", "1.10", true}, Case{"1.2", "1.2", true}, Case{"1.10", "1.2", false},
                        Case{"2.0.9", "2.0.10", true}}) {
    installation_.reset();
    installation_ = std::make_unique<Installation>();
    const fs::path shipped = installation_->bundle() / "CorvaluneCamera.manifest";
    std::string manifest;
    {
      // The manifest's other lines are kept, since the library checks the camera against them;
      // only the version is exchanged. The reader is closed with this block, before the file is
      // truncated for writing.
      std::ifstream in(shipped);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Version=")) manifest += line + "\n";
      }
    }
    std::ofstream(shipped, std::ios::trunc) << manifest << "Version=" << c.shipped << "\n";
    const fs::path placed = installation_->root() / "data/digital.yorv.corvalune/camera";
    fs::create_directories(placed);
    // The installed camera is only a text file here; the version in the manifest beside it is what
    // the cases vary.
    std::ofstream(placed / "CorvaluneCamera") << "an older camera";
    std::ofstream(placed / "CorvaluneCamera.manifest")
        << "Identifier=audio.pelmar.corvalune.camera\nVersion=" << c.installed << "\n";
    open_installed();
    EXPECT_EQ(command("install")["status"], c.replaced ? "installing" : "unavailable")
        << c.installed << " " << c.shipped;
    std::ifstream kept(placed / "CorvaluneCamera.manifest");
    const std::string now((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    // The newline is part of the search, because "Version=1.2" alone would also be found in
    // "Version=1.20".
    EXPECT_NE(now.find("Version=" + (c.replaced ? c.shipped : c.installed) + "\n"), std::string::npos) << now;
  }
}

// One installation taken through its whole life; each step relies on the state the step before it
// left behind.
TEST_F(LibraryTest, InstallsTheCameraWritesPulsesAndRemovesIt) {
  // Written before the install, whose reply already lists this camera.
  std::ofstream(installation_->simulator() / "cameras.json")
      << R"([{"id":"simulated-0","name":"Simulated Camera / 1","width":320,"height":240}])";
  open_installed();
  EXPECT_EQ(command("status"), Json::parse(R"({"status":"not_installed","cameras":[]})"));
  const Json installing = command("install", true);
  EXPECT_EQ(installing["status"], "installing");
  ASSERT_EQ(installing["cameras"].size(), 1u);
  const std::string uid = installing["cameras"][0]["id"];
  // The id is the simulator's own with a prefix, and the name below is the simulator's with a
  // suffix.
  EXPECT_EQ(uid, "corvalune-watermark:simulated-0");
  EXPECT_EQ(installing["cameras"][0]["name"], "Simulated Camera / 1 \u2014 Corvalune");
  EXPECT_EQ(installing["cameras"][0]["inUse"], false);
  // Registered to start at login, trusting the library that installed it.
  std::ifstream entry(installation_->root() / "config/autostart/corvalune-camera.desktop");
  const std::string registered((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  const auto placed = installation_->root() / "data/digital.yorv.corvalune/camera/CorvaluneCamera";
  // The entry is expected to name the library by its resolved path, so links in the temporary
  // folder's own path must be resolved here too.
  const auto library = std::filesystem::canonical(installation_->bundle() / "libcorvalune_watermark.so");
  // The newlines at both ends make this match one whole line, with nothing before or after the two
  // quoted paths.
  EXPECT_NE(registered.find("\nExec=\"" + placed.string() + "\" --library \"" + library.string() + "\"\n"),
            std::string::npos)
      << registered;

  const Json ready = command("status", true);
  EXPECT_EQ(ready["status"], "ready");
  auto pulse = pulse_of(uid);
  ASSERT_TRUE(pulse);
  // Activity is judged against the current uptime, so the pulse just written by the status call
  // has to be looked at soon after it.
  EXPECT_TRUE(pulse->is_active(camera_shared::host_uptime_ns()));

  // A name is passed through as the camera reports it, with '/' escaped in the reply.
  char raw[4096] = {};
  // Sent by hand because command always passes "chinese" as false, and because parsing the reply
  // would turn the escaped slash back into a plain one.
  const std::string status = R"({"action":"status","active":true,"chinese":true})";
  const std::intptr_t length = entry_(status.c_str(), raw, sizeof raw);
  EXPECT_NE(std::string(raw, static_cast<std::size_t>(length))
                .find(R"("name":"Simulated Camera \/ 1 — Corvalune")"),
            std::string::npos)
      << raw;
  // The flag of the raw request above has reached the camera as well.
  EXPECT_TRUE(pulse_of(uid)->chinese);

  // "remove" switches the mark off at once, whatever "active" says.
  const Json removing = command("remove", true);
  EXPECT_EQ(removing["status"], "removing");
  // The camera is still listed while its removal is under way; the list is empty only once the
  // status is "not_installed".
  EXPECT_EQ(removing["cameras"].size(), 1u);
  // The process ends on its own time after the reply, so the test waits until its socket no longer
  // answers.
  EXPECT_TRUE(eventually(
      [&] { return !camera_shared::ask_camera(installation_->socket(), R"({"op":"devices"})", 200); }));
  EXPECT_EQ(command("status"), Json::parse(R"({"status":"not_installed","cameras":[]})"));
  EXPECT_FALSE(std::filesystem::exists(installation_->root() / "config/autostart/corvalune-camera.desktop"));
}

// The camera outlives the application that set it up: it must hold none of the application's streams
// and descriptors, and must stop when asked with SIGTERM although the application's threads block it.
TEST_F(LibraryTest, TheCameraRunsDetachedFromTheApplication) {
  // A started process inherits the signal mask of the thread that starts it. SIGTERM is therefore
  // blocked before the library is loaded and stays so until the install call has returned.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &quit, &before), 0);
  int log[2];
  // Without the close-on-exec flag both ends would pass to any process started from here, unless
  // the library sees to it that they are closed.
  ASSERT_EQ(::pipe2(log, 0), 0);  // like a log pipe the application was started with
  open_installed();
  const Json installing = command("install", true);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(installing["status"], "installing");
  ASSERT_TRUE(eventually([&] { return command("status", true)["status"] == "ready"; }));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds keeps the final zero from the
  // initialisation.
  installation_->socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The kernel names the process at the other end of the socket, which gives the camera's id
  // without the library's help.
  const auto peer = camera_shared::peer_of(fd);
  ::close(fd);
  ASSERT_TRUE(peer && peer->pid > 0);
  const std::filesystem::path process = "/proc/" + std::to_string(peer->pid);

  std::ifstream status(process / "status");
  std::string line;
  // Stops at the wanted line; if the file ended without it, the comparison below would fail.
  while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
  }
  // The mask is in hexadecimal with one bit for each signal. SIGTERM is signal 15, so an inherited
  // block would show as 4000 at the end.
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
  for (const char* stream : {"0", "1", "2"})
    EXPECT_EQ(std::filesystem::read_symlink(process / "fd" / stream), "/dev/null") << stream;
  // With the application's copy closed, nobody else holds the pipe's writing end.
  ::close(log[1]);
  // A hangup is reported even though only POLLIN is asked for. If the camera still held the
  // writing end, poll would return 0 after two seconds, whereas a read made first would block.
  pollfd hung_up{log[0], POLLIN, 0};
  EXPECT_EQ(::poll(&hung_up, 1, 2000), 1);
  char byte = 0;
  // Zero bytes means end of file: the pipe was closed by everyone and nothing had been written to
  // it.
  EXPECT_EQ(::read(log[0], &byte, 1), 0);
  ::close(log[0]);

  // An empty mask alone does not prove that the camera acts on the signal, so it is sent for real
  // and the socket has to fall silent.
  ASSERT_EQ(::kill(peer->pid, SIGTERM), 0);
  EXPECT_TRUE(eventually(
      [&] { return !camera_shared::ask_camera(installation_->socket(), R"({"op":"devices"})", 200); }));
}

}  // namespace
}  // namespace corvalune::testing
