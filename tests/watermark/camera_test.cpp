// The virtual camera's own code: publishing devices, stream clients, and the frame pipeline (fitting,
// pacing, the mark while the pulse lives) with a test clock.

#include "camera.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Shared/channel.h"
#include "Shared/drawing.h"
#include "control_server.h"
#include "devices.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// POSIX has each program declare this variable itself. The program test at the end copies the
// entries from it to build the environment of the process it starts.
extern char** environ;

namespace corvalune::camera {
namespace {

using camera_shared::Frame;
using camera_shared::Pulse;

// Reports success and keeps nothing, so the tests judge pictures by what process returns, not by
// what reaches an output.
class NullSink : public FrameSink {
 public:
  bool write(const Frame&) override { return true; }
};

// Never delivers a frame. The frames in the pipeline tests come only from captured, handed
// straight to process, so their timing is entirely the test's.
class IdleSource : public CaptureSource {
 public:
  std::optional<CapturedFrame> next() override { return std::nullopt; }
};

// Cameras from a list; counts how often a camera was opened.
class ListedBackend : public CameraBackend {
 public:
  // Read anew at each discover, so a test plugs or unplugs a camera by editing this list and then
  // calling reload.
  std::vector<PhysicalCamera> cameras;
  // Counts calls to open and never goes down: a capture shared by two clients leaves it at 1,
  // while one closed and opened again brings it to 2.
  std::atomic<int> opened{0};
  std::vector<PhysicalCamera> discover() override { return cameras; }
  std::unique_ptr<CaptureSource> open(const PhysicalCamera&, std::string&) override {
    ++opened;
    return std::make_unique<IdleSource>();
  }
  std::unique_ptr<FrameSink> open_output(const PhysicalCamera&) override {
    return std::make_unique<NullSink>();
  }
  bool has_output(const PhysicalCamera&) override { return true; }
  bool streams_when_published() const override { return streams; }
  std::optional<std::size_t> readers(const PhysicalCamera&) override { return seen_readers; }
  bool streams = false;
  // Empty means that the backend cannot tell who reads, which is not the same as 0, nobody
  // reading.
  std::optional<std::size_t> seen_readers;
};

// Time moves only when a test changes now. The Clock refers back to this object, so the object
// must stay where it is and outlive every camera or provider that was given its clock; the tests
// declare it first for that reason.
struct TestClock {
  std::uint64_t now = 10'000'000'000;
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(CameraProvider, PublishesPhysicalCamerasOnlyWithStableIdentities) {
  auto owned = std::make_unique<ListedBackend>();
  // The provider takes over the pointer below, but the object itself does not move, so this
  // reference can still change the camera list while the provider lives.
  ListedBackend& backend = *owned;
  // Only the first two are published. The third already carries the prefix of a published camera,
  // so taking it would publish a camera of a camera; the fourth is held back by its last member.
  backend.cameras = {{"usb-1", "Desk Camera", false},
                     {"usb-2", "Room Camera", false},
                     {"corvalune-watermark:usb-1", "Desk Camera — Corvalune", false},
                     {"loop-0", "Dummy video device", true}};
  TestClock time;
  CameraProvider provider(std::move(owned), time.clock());
  provider.reload();
  auto published = provider.cameras();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]->device_uid(), "corvalune-watermark:usb-1");
  EXPECT_EQ(published[0]->device_name(), "Desk Camera \u2014 Corvalune");
  const Uuid device = published[0]->device_id();
  const Uuid stream = published[0]->stream_id();
  // The identifier follows from the uid alone, and the uid from the physical camera's id. That is
  // what lets a camera return under the same identifiers after it was unplugged.
  EXPECT_EQ(device, stable_id("corvalune-watermark:usb-1"));
  EXPECT_NE(device, stream);

  // Unplugged: withdrawn and stopped; plugged back: the same identifiers, and no pulse.
  ASSERT_TRUE(published[0]->set_pulse_property(Pulse::make(true, false, time.now).json()));
  std::string error;
  // Gives the stream one client, so that the count of 0 after the reload shows that withdrawal
  // stopped it.
  ASSERT_TRUE(published[0]->start_stream(error));
  backend.cameras.erase(backend.cameras.begin());
  provider.reload();
  EXPECT_EQ(provider.cameras().size(), 1u);
  EXPECT_EQ(published[0]->clients(), 0);
  // Goes to the end of the list, so the camera now has another position; it is looked up by uid
  // below, not by index.
  backend.cameras.push_back({"usb-1", "Desk Camera", false});
  provider.reload();
  auto back = provider.find("corvalune-watermark:usb-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id(), device);
  EXPECT_EQ(back->stream_id(), stream);
  EXPECT_EQ(back->pulse_property(), "{}");
}

TEST(CameraSource, PulsePropertyKeepsTheLastGoodPulse) {
  ListedBackend backend;
  TestClock time;
  CameraSource camera({"usb-1", "Desk", false}, backend, time.clock());
  EXPECT_EQ(camera.pulse_property(), "{}");
  // The expiry lies before the test clock's present and the pulse is still accepted: setting
  // checks the form, not whether the pulse is alive.
  const std::string good = R"({"active":true,"chinese":false,"expiresAt":7})";
  EXPECT_TRUE(camera.set_pulse_property(good));
  // An empty object, text that is not JSON, and an object with two of its three members missing.
  // Each must be refused without touching the stored pulse.
  for (const std::string bad : {"{}", "garbage", R"({"active":true})"})
    EXPECT_FALSE(camera.set_pulse_property(bad));
  EXPECT_EQ(camera.pulse_property(), good);
}

TEST(CameraSource, SharesOneCaptureBetweenClients) {
  ListedBackend backend;
  TestClock time;
  CameraSource camera({"usb-1", "Desk", false}, backend, time.clock());
  camera.stop_stream();  // a stop without a start changes nothing
  EXPECT_EQ(camera.clients(), 0);
  std::string error;
  ASSERT_TRUE(camera.start_stream(error));
  ASSERT_TRUE(camera.start_stream(error));
  // The second start joined the running capture instead of opening the camera again.
  EXPECT_EQ(backend.opened.load(), 1);
  camera.stop_stream();
  EXPECT_EQ(camera.clients(), 1);
  camera.stop_stream();
  EXPECT_EQ(camera.clients(), 0);
  // The last stop let go of the capture, so this start has to open the camera a second time.
  ASSERT_TRUE(camera.start_stream(error));
  EXPECT_EQ(backend.opened.load(), 2);
}

// The pixel at (x, y) as B, G, R.
std::array<int, 3> pixel(const Frame& frame, int x, int y) {
  // Rows are stride bytes apart and a pixel takes four bytes. With a stride of 5120, the pixel
  // (640, 360) begins at 360 * 5120 + 640 * 4 = 1845760. The point must lie within the frame.
  const std::uint8_t* p = &frame.pixels[static_cast<std::size_t>(y) * frame.stride + x * 4];
  return {p[0], p[1], p[2]};
}

// A picture of one even grey, so that a black bar or a mark shows as any other colour. The seconds
// are the frame's own time, which pacing goes by; the life of a pulse goes by the TestClock
// instead.
CapturedFrame captured(int width, int height, double seconds) {
  Frame frame = Frame::bgra(width, height);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
    frame.pixels[i] = 200;
    frame.pixels[i + 1] = 200;
    frame.pixels[i + 2] = 200;
  }
  return CapturedFrame{frame, seconds};
}

TEST(FramePipeline, FitsEveryShapeIntoTheOutputWithBlackBars) {
  ListedBackend backend;
  TestClock time;
  CameraSource camera({"usb-1", "Desk", false}, backend, time.clock());
  struct Case {
    int width, height;
    int bar;  // black columns on each side (0: the picture fills the width)
  };
  // Frames come a whole second apart, so pacing drops none and each case gets its picture.
  double t = 1;
  // The smaller of the two scales decides. 640x480 grows by 1.5 to 960x720, leaving (1280 - 960) /
  // 2 = 160 columns on each side. 1080x1920 shrinks by 0.375 to 405x720, leaving 437.5, counted as
  // 437. 1920x1080 has the shape of the output and leaves none.
  for (const Case& c : {Case{1920, 1080, 0}, Case{640, 480, 160}, Case{1080, 1920, 437}}) {
    auto out = camera.process(captured(c.width, c.height, t += 1));
    ASSERT_TRUE(out) << c.width;
    EXPECT_EQ(out->width, 1280);
    EXPECT_EQ(out->height, 720);
    EXPECT_EQ(pixel(*out, 640, 360), (std::array<int, 3>{200, 200, 200}));
    if (c.bar > 0) {
      // The samples keep a little away from the edge, so the half column of the 437 case and any
      // blending there do not matter.
      EXPECT_EQ(pixel(*out, c.bar - 2, 360), (std::array<int, 3>{0, 0, 0})) << c.width;
      EXPECT_EQ(pixel(*out, c.bar + 2, 360), (std::array<int, 3>{200, 200, 200})) << c.width;
      EXPECT_EQ(pixel(*out, 1280 - c.bar + 1, 360), (std::array<int, 3>{0, 0, 0})) << c.width;
    } else {
      EXPECT_EQ(pixel(*out, 0, 0), (std::array<int, 3>{200, 200, 200}));
    }
  }
}

TEST(FramePipeline, SendsAtMostThirtyFramesASecond) {
  ListedBackend backend;
  TestClock time;
  CameraSource camera({"usb-1", "Desk", false}, backend, time.clock());
  int sent_30ms = 0;
  // A gap of 30 ms is shorter than a thirtieth of a second, so every second frame is dropped:
  // those at 0, 60, 120, 180 and 240 ms go out.
  for (int i = 0; i < 10; ++i) sent_30ms += camera.process(captured(640, 480, i * 0.030)).has_value();
  EXPECT_EQ(sent_30ms, 5);
  // Forgets the pacing of the first run, so that the second is counted from a fresh start.
  camera.reset_pacing();
  int sent_33ms = 0;
  // 33.3 ms is a hair less than 1/30 s, yet all ten must pass. Without some tolerance, a camera
  // running at thirty frames a second would lose half of them.
  for (int i = 0; i < 10; ++i) sent_33ms += camera.process(captured(640, 480, 100 + i * 0.0333)).has_value();
  EXPECT_EQ(sent_33ms, 10);
}

// Whether the badge region differs from the plain picture.
bool marked(const Frame& frame) {
  // Looks at the one point (1240, 681), so it holds only for a 1280x720 output whose picture, made
  // by captured, reaches that corner without a bar.
  return pixel(frame, 1280 - 40, 720 - 39) != std::array<int, 3>{200, 200, 200};
}

TEST(FramePipeline, MarksFramesWhileThePulseLives) {
  ListedBackend backend;
  TestClock time;
  CameraSource camera({"usb-1", "Desk", false}, backend, time.clock());
  double t = 0;
  // Steps of 34 ms are just longer than a thirtieth of a second, so process always returns a frame
  // and the optional may be read unchecked.
  auto next = [&] { return *camera.process(captured(1280, 720, t += 0.034)); };
  EXPECT_FALSE(marked(next()));
  ASSERT_TRUE(camera.set_pulse_property(Pulse::make(true, false, time.now).json()));
  EXPECT_TRUE(marked(next()));
  // The pulse lives for 2,000,000,000 units of the clock. One unit before the end the frame is
  // still marked; at the end itself it no longer is.
  time.now += 1'999'999'999;
  EXPECT_TRUE(marked(next()));
  time.now += 1;
  EXPECT_FALSE(marked(next()));
  // This pulse is fresh but not active, so being within its lifetime is not enough to mark a
  // frame.
  ASSERT_TRUE(camera.set_pulse_property(Pulse::make(false, false, time.now).json()));
  EXPECT_FALSE(marked(next()));
}

TEST(ControlServer, RefusesPulsesFromAProcessWithoutTheInstalledLibrary) {
  auto owned = std::make_unique<ListedBackend>();
  owned->cameras = {{"usb-1", "Desk", false}};
  TestClock time;
  CameraProvider provider(std::move(owned), time.clock());
  provider.reload();
  ControlServer server(provider, "/nonexistent/libcorvalune_watermark.so", nullptr);
  // The pulse is a JSON text inside a JSON string, hence the escaped quotes, which the raw string
  // passes on as they stand.
  const std::string set =
      R"({"op":"set","uid":"corvalune-watermark:usb-1","properties":{"4cc_cvwm_glob_flag":")" +
      std::string(R"({\"active\":true,\"chinese\":false,\"expiresAt\":1})") + "\"}}";
  EXPECT_EQ(server.handle(set, false), R"({"error":"The selected camera is unavailable."})");
  EXPECT_EQ(provider.find("corvalune-watermark:usb-1")->pulse_property(), "{}");
  // The same message passes once the second argument is true, so the refusal above was about the
  // sender and not about the message.
  EXPECT_EQ(server.handle(set, true), R"({"ok":true})");
  // Without the pulse property nothing changes and the call succeeds.
  EXPECT_EQ(server.handle(R"({"op":"set","uid":"corvalune-watermark:usb-1","properties":{}})", false),
            R"({"ok":true})");
  EXPECT_EQ(server.handle(R"({"op":"quit"})", false), R"({"error":"The selected camera is unavailable."})");
}

TEST(ControlServer, TheStreamHasOneFormatAtThirtyFramesASecond) {
  auto owned = std::make_unique<ListedBackend>();
  owned->cameras = {{"usb-1", "Desk", false}};
  TestClock time;
  CameraProvider provider(std::move(owned), time.clock());
  provider.reload();
  ControlServer server(provider, {}, nullptr);
  // Leaves the object open; each case adds its members and the closing brace.
  const std::string prefix = R"({"op":"setStream","uid":"corvalune-watermark:usb-1")";
  const std::string refused = R"({"error":"The selected camera is unavailable."})";
  // The duration is compared as a fraction, so 2/60 passes like 1/30. Members that are left out
  // are not checked, and a request with none of them succeeds.
  for (const auto& [members, reply] : std::vector<std::pair<std::string, std::string>>{
           {R"(,"frameDuration":[1,30]})", R"({"ok":true})"},
           {R"(,"frameDuration":[2,60],"formatIndex":0})", R"({"ok":true})"},
           {R"(,"frameDuration":[1,15]})", refused},
           {R"(,"formatIndex":1})", refused},
           {"}", R"({"ok":true})"}}) {
    EXPECT_EQ(server.handle(prefix + members, false), reply) << members;
  }
  EXPECT_EQ(server.handle(R"({"op":"provider"})", false), R"({"manufacturer":"Pelmar"})");
  // With a published uid this request would succeed, as the last case above shows, so it is the
  // unknown uid that is refused.
  EXPECT_EQ(server.handle(R"({"op":"setStream","uid":"corvalune-watermark:gone"})", false), refused);
}

TEST(ControlServer, APublishedCameraIsInUseOnlyWhileSomeoneReadsIt) {
  auto owned = std::make_unique<ListedBackend>();
  ListedBackend& backend = *owned;
  owned->cameras = {{"usb-1", "Desk", false}};
  // Must be set before the reload, which publishes the camera and starts its stream.
  owned->streams = true;  // a loopback output streams from publication on, for whoever opens it
  TestClock time;
  CameraProvider provider(std::move(owned), time.clock());
  provider.reload();
  ControlServer server(provider, {}, nullptr);
  auto running = [&] {
    const auto reply = nlohmann::json::parse(server.handle(R"({"op":"devices"})", false));
    return reply["devices"][0]["running"].get<int>();
  };
  // Publication alone already counts as one client, so the client count cannot show whether anyone
  // is watching.
  ASSERT_EQ(provider.find("corvalune-watermark:usb-1")->clients(), 1);
  backend.seen_readers = 0;
  EXPECT_EQ(running(), 0);
  backend.seen_readers = 2;
  // Two readers still give 1: the reply tells whether the camera is in use, not by how many.
  EXPECT_EQ(running(), 1);
  // Where the backend cannot see readers, the stream's own clients tell.
  backend.seen_readers = std::nullopt;
  EXPECT_EQ(running(), 1);
}

TEST(ControlServer, RunningOutOfDescriptorsOnlyPausesTheServer) {
  TestClock time;
  CameraProvider provider(std::make_unique<ListedBackend>(), time.clock());
  testing::TempDir dir;
  // The test does not create the run folder; start has to.
  const auto socket_path = dir / "run" / "control.sock";
  ControlServer server(provider, {}, nullptr);
  std::string error;
  ASSERT_TRUE(server.start(socket_path, error)) << error;
  const testing::ThreadWatch serving("camera control");
  ASSERT_TRUE(serving.found());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Made before the descriptors run out, since connecting later needs no further one on the
  // client's side.
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  {
    // A client connects while the server's accept fails for want of a descriptor. A connection to a
    // local socket is queued once connect returns, and has woken the server: asleep again, it has met it.
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(testing::eventually([&] { return serving.asleep(); }));
  }

  // The client that came meanwhile is answered, and so is a later one.
  const auto ask = [](int fd) {
    const std::string line = "{\"op\":\"provider\"}\n";
    // Without MSG_NOSIGNAL, a connection the server had closed would end the whole test program
    // with SIGPIPE instead of failing the send.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return std::string();
    // Bounds the wait for each read, so a client the server forgot fails the comparison instead of
    // hanging the test.
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    char buffer[4096];
    // The reply may arrive in pieces, so reading goes on until the newline. A closed connection
    // gives 0 and a timeout -1; both end the loop with what has come so far.
    for (ssize_t n; !reply.ends_with('\n') && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  };
  EXPECT_EQ(ask(waiting), "{\"manufacturer\":\"Pelmar\"}\n");
  const int later = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(later, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(ask(later), "{\"manufacturer\":\"Pelmar\"}\n");
}

// A /proc of directories and links, as the kernel shows it.
TEST(DeviceReaders, CountsEachProcessOfTheUserThatHoldsTheDeviceOnceAndNeverTheCameraItself) {
  testing::TempDir dir;
  const auto device = dir / "video7";
  const auto other = dir / "video8";
  std::ofstream(device) << "";
  std::ofstream(other) << "";
  const auto proc = dir / "proc";
  // Descriptors are numbered from 3, one link for each target, so the same device listed twice
  // becomes two links of one process.
  auto process = [&](const std::string& pid, std::vector<std::filesystem::path> open) {
    std::filesystem::create_directories(proc / pid / "fd");
    int fd = 3;
    for (const auto& target : open)
      std::filesystem::create_symlink(target, proc / pid / "fd" / std::to_string(fd++));
  };
  process("100", {other, device});
  process("101", {device, device});  // two descriptors, one reader
  process("102", {other});
  process("103", {dir / "gone"});                     // a link to nothing
  process("200", {device});                           // the camera itself
  process("self", {device});                          // not a process
  std::filesystem::create_directories(proc / "104");  // a process whose descriptors cannot be listed
  std::filesystem::create_symlink(device, dir / "camera-link");

  const unsigned uid = ::getuid();
  // Processes 100 and 101 count; 200 is the one excepted.
  EXPECT_EQ(count_device_readers(proc, device, 200, uid), 2u);
  EXPECT_EQ(count_device_readers(proc, dir / "camera-link", 200, uid),
            2u);  // the same device by another name
  // No process here has the number 999, so nothing is excepted and 200 counts as well.
  EXPECT_EQ(count_device_readers(proc, device, 999, uid), 3u);
  EXPECT_EQ(count_device_readers(proc, device, 200, uid + 1), 0u);  // another user's processes
  EXPECT_EQ(count_device_readers(proc, dir / "missing", 200, uid), 0u);
  EXPECT_EQ(count_device_readers(dir / "no-proc", device, 200, uid), 0u);
}

TEST(DeviceReaders, SeesAChildProcessHoldingAFileOpenUntilItEnds) {
  testing::TempDir dir;
  const auto device = dir / "video9";
  std::ofstream(device) << "";
  // This process holds it too, and is the one excepted.
  const int own = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  // The child waits on this pipe for end of file, which comes only when no write end is left open.
  // It therefore closes its own copy before reading, or it would wait for itself forever.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int held = ::open(device.c_str(), O_RDONLY);
    char byte = 0;
    ::close(gate[1]);
    (void)::read(gate[0], &byte, 1);  // until the parent closes its end
    ::close(held);
    ::_exit(0);
  }
  ::close(gate[0]);
  // The child also inherits the parent's descriptor, since close-on-exec does nothing at a fork.
  // It still counts once, and the parent not at all.
  EXPECT_TRUE(testing::eventually(
      [&] { return count_device_readers("/proc", device, ::getpid(), ::getuid()) == 1; }));
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  // No waiting is needed here: once waitpid has returned, the child and its descriptors are gone.
  EXPECT_EQ(count_device_readers("/proc", device, ::getpid(), ::getuid()), 0u);
  ::close(own);
}

// Uses lstat, so a link put in the folder's place is not followed to its target. A missing folder
// gives 0, which fails the comparison with 0700 as well.
unsigned folder_mode(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The program itself, as a login starts it: no simulator asked for, a fresh private runtime folder. On a
// machine without cameras it runs its simulator in a folder of its own beside the control socket.
TEST(CameraProgram, StartsInAFreshRuntimeFolderAndKeepsItsFoldersPrivate) {
  for (const bool left_readable : {false, true}) {
    SCOPED_TRACE(left_readable ? "a camera folder left readable by all" : "a fresh runtime folder");
    testing::TempDir dir;
    const auto runtime = dir / "run";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const auto folder = runtime / "corvalune-camera";
    // What an earlier version left in a session that is still running.
    if (left_readable) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      // mkdir is subject to the umask: with 077 the folder would come out as 0700 and this case
      // would prove nothing. chmod sets the mode regardless.
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }

    std::vector<std::string> env;
    // Both variables are taken out first, so that the new runtime folder is the only one named and
    // a simulator set for the test run does not reach the program.
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("CORVALUNE_CAMERA_SIMULATOR=")) env.emplace_back(text);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    // These pointers reach into the strings of env, so env must not change from here until the
    // program is started.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = std::string(CORVALUNE_BUILD_DIR) + "/CorvaluneCamera";
    std::vector<char*> argv{program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const auto socket = folder / "control.sock";
    int status = 0;
    bool exited = false;
    const bool answered = testing::eventually([&] {
      // waitpid can report the end of the child only once. Keeping exited true afterwards stops a
      // later round from asking again and losing the answer.
      exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
      return exited || camera_shared::ask_camera(socket, R"({"op":"devices"})", 200).has_value();
    }) && !exited;
    EXPECT_TRUE(answered) << (exited && WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "no answer");
    // Holds for the folder left readable too: the program must tighten a folder it finds, not only
    // create new ones with the right mode.
    EXPECT_EQ(folder_mode(folder), 0700u);
    if (!v4l2_capture_devices_exist()) {
      EXPECT_EQ(folder_mode(folder / "simulated"), 0700u);
    }
    // The child has already been collected, so its number may belong to another process by now and
    // must not be signalled.
    if (exited) continue;
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program has to handle SIGTERM and leave with status 0; being killed by the signal would
    // make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace corvalune::camera
