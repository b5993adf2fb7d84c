// The native meeting probe as the real binary (fixture process tables and window trees, and one real
// window on Xvfb), and the observer that runs it, up to the detected-meeting reminder.

#include "native_meeting_presence/probe.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/guarded.h"
#include "native_meeting_presence/observer.h"
#include "native_messaging/bridge.h"
#include "support/environment.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace corvalune::native_meeting_presence {
namespace {

using nlohmann::json;
using testing::eventually;
namespace mp = meeting_presence;

using Outcome = testing::ProgramOutcome;

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return testing::run_program(argv, env);
}

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text,
                                 bool executable = false) {
  std::ofstream(path) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

Outcome probe_with(const testing::TempDir& dir, const json& fixture, std::vector<std::string> args = {}) {
  const auto path = write_text(dir / "fixture.json", fixture.dump());
  args.insert(args.begin(), {CORVALUNE_APPLICATION_BINARY, std::string(kProbeFlag)});
  return run(args, {std::string(kFixtureVariable) + "=" + path.string()});
}

TEST(NativeProbe, EnvelopesFromFixtures) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<std::string> args;
    std::string observations;  // phases of the observations, in order
    std::vector<bool> surfaces;
  };
  // The Zoom process every case but one shares.
  constexpr const char* kZoom =
      R"("processes":[{"pid":4711,"executable":"/opt/zoom/zoom","version":" 7.1.9.48550 "}])";
  auto with_zoom = [&](std::string windows) {
    return std::string(R"({"display":true,)") + kZoom + R"(,"windows":)" + windows + "}";
  };
  const std::vector<std::string> fixtures = {
      with_zoom(R"([{"pid":4711,"title":"Zoom Meeting"}])"),
      with_zoom(R"([{"pid":4711,"title":"Zoom Workplace"}])"),
      R"({"display":true,"processes":[{"pid":90,"executable":"/usr/share/teams/teams"},{"pid":91,"executable":"/usr/share/teams/teams"}],
          "windows":[{"pid":91,"title":"Microsoft Teams","children":[{"role":"AXButton","title":"Join now"}]}]})",
      with_zoom(R"([{"pid":4711,"title":"Zoom","children":[{"role":"AXButton","title":"Leave","enabled":false,
                    "children":[{"role":"AXGroup","identifier":"btn-leave-meeting"}]}]}])"),
      with_zoom(R"([{"pid":4711,"title":"Zoom","children":[{"role":"AXStaticText","title":"Leave"}]}])"),
      with_zoom(R"([{"pid":4711,"children":[{"role":"AXButton","title":"Leave Meeting"}]}])"),
      std::string(R"({"display":false,)") + kZoom + "}",
  };
  const std::vector<Case> cases = {
      {"zoom in a meeting window", fixtures[0].c_str(), {}, "active", {true}},
      {"zoom open without a meeting", fixtures[1].c_str(), {}, "", {false}},
      {"teams join now only, one app for its processes", fixtures[2].c_str(), {}, "prejoin", {false}},
      {"a disabled leave button does not count, its child does", fixtures[3].c_str(), {}, "active", {true}},
      {"a leave title on static text does not count", fixtures[4].c_str(), {}, "", {false}},
      {"only the requested platform is scanned",
       fixtures[5].c_str(),
       {"--meeting-platforms=microsoft-teams,,"},
       "",
       {}},
      {"no display: no access, nothing listed", fixtures[6].c_str(), {}, "", {}},
  };
  for (const auto& c : cases) {
    const json fixture = json::parse(c.fixture);
    const auto outcome = probe_with(dir, fixture, c.args);
    ASSERT_EQ(outcome.code, 0) << c.name << outcome.err;
    const auto envelope = json::parse(outcome.out);
    EXPECT_EQ(envelope["version"], 5) << c.name;
    EXPECT_EQ(envelope["accessibilityGranted"], fixture["display"]) << c.name;
    std::string phases;
    for (const auto& o : envelope["observations"])
      phases += (phases.empty() ? "" : ",") + o["phase"].get<std::string>();
    EXPECT_EQ(phases, c.observations) << c.name;
    std::vector<bool> surfaces;
    for (const auto& a : envelope["applications"]) surfaces.push_back(a["meetingSurfaceVisible"]);
    EXPECT_EQ(surfaces, c.surfaces) << c.name;
  }
  const auto zoom = probe_with(dir, json::parse(fixtures[0]));
  const auto envelope = json::parse(zoom.out);
  EXPECT_TRUE(zoom.out.ends_with(
      R"("applications":[{"platform":"zoom","appVersion":"7.1.9.48550","meetingSurfaceVisible":true}]})"))
      << zoom.out;
  EXPECT_EQ(envelope["observations"][0]["sessionId"], "linux:zoom:4711");
  EXPECT_EQ(envelope["observations"][0]["occurrenceId"], "native:linux:zoom:4711");
  EXPECT_EQ(envelope["observations"][0]["provider"], "linux-native");
}

TEST(NativeProbe, ArgumentErrors) {
  testing::TempDir dir;
  const json fixture = json::parse(R"({"display":true})");
  const auto spaced = probe_with(dir, fixture, {"--meeting-platforms=zoom, microsoft-teams"});
  EXPECT_EQ(spaced.code, 1);
  EXPECT_EQ(spaced.out, "");
  EXPECT_EQ(spaced.err, "[corvalune] native meeting probe: unknown native meeting probe platform\n");
  const auto empty = probe_with(dir, fixture, {"--meeting-platforms=,,"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err,
            "[corvalune] native meeting probe: native meeting probe requires at least one platform\n");
  const auto first_counts =
      probe_with(dir, fixture, {"--meeting-platforms=zoom", "--meeting-platforms=bogus"});
  EXPECT_EQ(first_counts.code, 0);
}

TEST(NativeProbe, LabelNormalisation) {
  EXPECT_EQ(normalise_label(" Leave Meeting "), "leavemeeting");
  EXPECT_EQ(normalise_label("btn-leave-meeting"), "btnleavemeeting");
  EXPECT_EQ(normalise_label("Покинуть собрание"), "покинутьсобрание");
  std::vector<ProbeElement> deep(1);
  ProbeElement* node = &deep[0];
  for (int depth = 0; depth < 15; ++depth) {
    node->children.emplace_back();
    node = &node->children.back();
  }
  node->identifier = "leavemeeting";  // depth 15: never read
  EXPECT_FALSE(scan_windows(mp::Platform::zoom, deep).meeting_surface);
}

// Probe stand-ins for the observer's failure paths.
ProbeProgram script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  return {write_text(dir / name, "#!/bin/sh\n" + body + "\n", true), testing::inherited_environment()};
}

TEST(ProbeRunner, FailuresAndALargeOutput) {
  testing::TempDir dir;
  ObserverTimings timings;
  timings.probe_limit = std::chrono::milliseconds(1'500);
  auto hang = run_probe(script(dir, "hang", "exec sleep 30"), true, false, timings);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().code, ProbeFailure::timed_out);
  EXPECT_EQ(hang.error().message(), "probe timed out");
  auto exit1 = run_probe(script(dir, "exit1", "exit 1"), true, false, timings);
  EXPECT_EQ(exit1.error().code, ProbeFailure::failed);
  EXPECT_EQ(exit1.error().message(), "native meeting helper exited with 1");
  auto old =
      run_probe(script(dir, "old", R"(printf '{"version":4,"accessibilityGranted":true,"observations":[]}')"),
                true, false, timings);
  EXPECT_EQ(old.error().message(), "native meeting helper version mismatch");
  auto leak = run_probe(
      script(
          dir, "leak",
          R"(printf '{"version":5,"accessibilityGranted":false,"observations":[],"applications":[{"platform":"zoom"}]}')"),
      true, false, timings);
  EXPECT_EQ(leak.error().message(), "native meeting helper returned data without Accessibility access");
  auto twice = run_probe(script(dir, "twice", R"(printf '{"version":5,"version":5,"observations":[]}')"),
                         true, false, timings);
  EXPECT_TRUE(twice.error().message().starts_with("read native meeting helper response: "));
  // 100 KiB of white space before the envelope: more than a pipe holds, read while the child runs.
  auto large = run_probe(
      script(
          dir, "large",
          R"(head -c 102400 /dev/zero | tr '\0' ' '; printf '{"version":5,"accessibilityGranted":true,"observations":[]}')"),
      true, false, timings);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_TRUE(large->observations.empty());
}

TEST(NativeObserver, RealProbeRaisesTheReminderAndKeepsTheOccurrence) {
  testing::TempDir dir;
  const json fixture = json::parse(
      R"({"display":true,"processes":[{"pid":4711,"executable":"/opt/zoom/zoom","version":"7.1.9.48550"}],
          "windows":[{"pid":4711,"title":"Zoom Meeting"}]})");
  const auto path = write_text(dir / "fixture.json", fixture.dump());
  // The fixture is read by the probe child the observer starts.
  ProbeProgram program{CORVALUNE_APPLICATION_BINARY, testing::inherited_environment()};
  program.inherited.push_back(std::string(kFixtureVariable) + "=" + path.string());

  auto registry = std::make_shared<mp::MeetingPresence>();
  base::Guarded<std::vector<detected_meetings::MeetingDetection>> reminders;
  native_messaging::BridgeHooks bridge_hooks;
  bridge_hooks.show_reminder = [&](detected_meetings::MeetingDetection d) {
    reminders.with_locked([&](auto& list) { list.push_back(d); });
  };
  auto bridge = native_messaging::NativeMessagingBridge::start(
      dir / "data", base::Environment({"HOME=" + (dir / "home").string()}), {}, registry, bridge_hooks);
  ObserverHooks hooks;
  hooks.set_native_meetings = [&](const auto& observations) { bridge->set_native_meetings(observations); };
  hooks.access_granted = [] { return true; };
  ObserverTimings timings;
  timings.between_probes = std::chrono::milliseconds(50);
  NativeMeetingPresence detection(true, false, registry, hooks, program, timings);
  detection.start();
  // A deadline, not a measure: on a busy machine each start of the program can take several seconds.
  ASSERT_TRUE(eventually([&] { return reminders.with_locked([](auto& l) { return l.size() >= 3; }); },
                         std::chrono::seconds(120)));
  const auto seen = reminders.with_locked([](auto& l) { return l; });
  EXPECT_EQ(seen.front().platform, detected_meetings::MeetingPlatform::zoom);
  EXPECT_TRUE(seen.front().call_instance_id.starts_with("native:linux:zoom:4711:"));
  EXPECT_EQ(seen.back().call_instance_id, seen.front().call_instance_id);  // one meeting, one identifier
  // A reminder also follows a probe that missed the meeting on a busy machine; the next one that answers
  // shows it detected.
  EXPECT_TRUE(eventually([&] { return detection.settings_view()["status"] == "meeting-detected"; },
                         std::chrono::seconds(30)));
  const auto view = detection.settings_view();
  EXPECT_EQ(view["zoomActionable"], true);
  EXPECT_EQ(view["actionablePresence"]["decision"], "joined");

  detection.apply_switches(false, false);
  EXPECT_EQ(detection.settings_view()["status"], "off");
  EXPECT_TRUE(registry->snapshot(mp::now_ms()).providers.empty());
  EXPECT_FALSE(bridge->detected_candidate(mp::now_ms()));
  detection.stop();
  bridge->stop();
}

// A probe stand-in that answers each run by the next word of a list (the last word repeats): "meeting"
// (Zoom in a meeting), "slow" (the same after half a second, like a program slow to start), "none" (Zoom
// open, no meeting), "fail" (exits 1) or "hang" (runs past the limit). Each run appends a line to `runs`.
ProbeProgram scripted_probe(const testing::TempDir& dir, const std::vector<std::string>& words) {
  std::string list;
  for (const auto& word : words) list += (list.empty() ? "" : " ") + word;
  const std::string runs = (dir / "runs").string();
  return script(dir, "probe",
                fmt::format(R"(echo run >> '{0}'
n=$(wc -l < '{0}')
word=$(echo '{1}' | tr ' ' '\n' | sed -n "${{n}}p")
[ -n "$word" ] || word=$(echo '{1}' | tr ' ' '\n' | tail -n 1)
now=$(date +%s%3N)
app='{{"platform":"zoom","appVersion":"7.1.9.48550","meetingSurfaceVisible":'
case "$word" in
  fail) exit 1 ;;
  hang) exec sleep 60 ;;
  slow) sleep 0.5; word=meeting ;;
esac
case "$word" in
  none) printf '{{"version":5,"accessibilityGranted":true,"observations":[],"applications":[%sfalse}}]}}' "$app" ;;
  meeting) printf '{{"version":5,"accessibilityGranted":true,"observations":[{{"provider":"linux-native","platform":"zoom","appVersion":"7.1.9.48550","sessionId":"linux:zoom:4711","occurrenceId":"native:linux:zoom:4711","phase":"active","participantCount":null,"observedAtMs":%s}}],"applications":[%strue}}]}}' "$now" "$app" ;;
esac)",
                            runs, list));
}

std::size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// What the user sees of a meeting across probes that missed it: the reminder it raises ("show <id>") and
// its closing ("close"), repeats folded, from the first reminder on; and the detection's statuses.
TEST(NativeObserver, AMeetingKeepsItsIdentityAcrossMissedProbes) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> probes;
    std::vector<std::string> seen;  // "show" with the first id as A, the next new one as B
    milliseconds limit{4'000};      // room for a shell script on a busy machine
    std::size_t runs = 0;           // at least this many runs
    std::string first_status;       // "" when any
  };
  const std::vector<Case> cases = {
      {"a failed probe and a timed-out one",
       {"meeting", "fail", "hang", "meeting", "meeting"},
       {"show A"},
       milliseconds(4'000),
       0,
       ""},
      {"a probe that sees no meeting ends it",
       {"meeting", "none", "meeting"},
       {"show A", "close", "show B"},
       milliseconds(4'000),
       0,
       ""},
      // Every run of a probe slower than the limit would run out of time, with a fixed limit.
      {"a probe slower than its limit", {"slow"}, {"show A"}, milliseconds(250), 5, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto registry = std::make_shared<mp::MeetingPresence>();
    base::Guarded<std::vector<std::string>> events;
    base::Guarded<std::vector<std::string>> statuses;
    native_messaging::BridgeHooks bridge_hooks;
    bridge_hooks.show_reminder = [&](detected_meetings::MeetingDetection d) {
      events.with_locked([&](auto& list) { list.push_back("show " + d.call_instance_id); });
    };
    bridge_hooks.close_reminder = [&] {
      events.with_locked([&](auto& list) { list.push_back("close"); });
    };
    auto bridge = native_messaging::NativeMessagingBridge::start(
        dir / "data", base::Environment({"HOME=" + (dir / "home").string()}), {}, registry, bridge_hooks);
    ObserverHooks hooks;
    hooks.set_native_meetings = [&](const auto& observations) { bridge->set_native_meetings(observations); };
    hooks.access_granted = [] { return true; };
    hooks.emit = [&](std::string_view event, std::string payload, const auto&) {
      if (event != "corvalune://native-meeting-presence") return;
      const std::string status = json::parse(payload)["status"];
      statuses.with_locked([&](auto& list) {
        if (status != "scanning" && (list.empty() || list.back() != status)) list.push_back(status);
      });
    };
    ObserverTimings timings;
    timings.between_probes = milliseconds(20);
    timings.probe_limit = c.limit;
    timings.probe_limit_max = milliseconds(8'000);
    const auto program = scripted_probe(dir, c.probes);
    NativeMeetingPresence detection(true, false, registry, hooks, program, timings);
    detection.start();
    // Once the run after the list has started, every listed run has been published; then the meeting is
    // detected again (on a busy machine a slow probe can still run out of time now and then).
    const std::size_t runs = std::max(c.probes.size() + 1, c.runs);
    EXPECT_TRUE(eventually(
        [&] {
          return line_count(dir / "runs") >= runs &&
                 statuses
                     .with_locked(
                         [](auto& list) { return !list.empty() && list.back() == "meeting-detected"; });
        },
        std::chrono::seconds(90)));
    const auto events_seen = events.with_locked([](auto& list) { return list; });
    const auto statuses_seen = statuses.with_locked([](auto& list) { return list; });
    detection.stop();
    bridge->stop();

    std::vector<std::string> seen;
    std::map<std::string, std::string> names;
    for (auto event : events_seen) {
      if (event.starts_with("show ")) {
        const std::string id = event.substr(5);
        EXPECT_TRUE(id.starts_with("native:linux:zoom:4711:")) << id;
        if (!names.contains(id)) names[id] = std::string(1, static_cast<char>('A' + names.size()));
        event = "show " + names[id];
      }
      if (seen.empty() && event == "close") continue;
      if (seen.empty() || seen.back() != event) seen.push_back(event);
    }
    EXPECT_EQ(seen, c.seen);
    ASSERT_FALSE(statuses_seen.empty());
    if (!c.first_status.empty()) {
      EXPECT_EQ(statuses_seen.front(), c.first_status);
    }
    EXPECT_EQ(statuses_seen.back(), "meeting-detected");
  }
}

TEST(NativeProbe, RealWindowOnXvfb) {
  testing::TempDir dir;
  // A display of our own.
  int display_pipe[2];
  ASSERT_EQ(::pipe(display_pipe), 0);
  const std::string fd_text = std::to_string(display_pipe[1]);
  std::vector<std::string> xvfb_args = {"/usr/bin/Xvfb", "-displayfd", fd_text, "-nolisten",
                                        "tcp",           "-screen",    "0",     "640x480x24"};
  std::vector<char*> xvfb_argv;
  for (auto& a : xvfb_args) xvfb_argv.push_back(a.data());
  xvfb_argv.push_back(nullptr);
  pid_t xvfb = 0;
  ASSERT_EQ(::posix_spawn(&xvfb, xvfb_argv[0], nullptr, nullptr, xvfb_argv.data(), environ), 0);
  ::close(display_pipe[1]);
  std::string number;
  char c;
  while (::read(display_pipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(display_pipe[0]);
  ASSERT_FALSE(number.empty());
  const std::string display_name = ":" + number;

  // A process whose executable is named like the Linux Zoom build, owning a window titled like its meeting.
  std::filesystem::copy_file("/bin/sleep", dir / "zoom");
  std::string program = (dir / "zoom").string();
  std::string seconds = "60";
  char* zoom_argv[] = {program.data(), seconds.data(), nullptr};
  pid_t zoom = 0;
  ASSERT_EQ(::posix_spawn(&zoom, program.c_str(), nullptr, nullptr, zoom_argv, environ), 0);

  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(display, window, "Zoom Meeting");
  const unsigned long pid_value = static_cast<unsigned long>(zoom);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid_value), 1);
  XMapWindow(display, window);
  XSync(display, False);

  const auto outcome =
      run({CORVALUNE_APPLICATION_BINARY, std::string(kProbeFlag), "--meeting-platforms=zoom"},
          {"DISPLAY=" + display_name, std::string(kFixtureVariable) + "="});
  XCloseDisplay(display);
  ::kill(zoom, SIGKILL);
  ::waitpid(zoom, nullptr, 0);
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);

  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const auto envelope = json::parse(outcome.out);
  EXPECT_EQ(envelope["accessibilityGranted"], true);
  ASSERT_EQ(envelope["observations"].size(), 1u) << outcome.out;
  EXPECT_EQ(envelope["observations"][0]["sessionId"], "linux:zoom:" + std::to_string(zoom));
  EXPECT_EQ(envelope["observations"][0]["phase"], "active");
}

}  // namespace
}  // namespace corvalune::native_meeting_presence
