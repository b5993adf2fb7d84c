// The native meeting probe reading real accessibility trees: small GTK windows stand in for the meeting
// apps' windows on Xvfb, and a private session bus starts the accessibility bus on demand. The test runs
// on an Xvfb of its own under dbus-run-session (tests/CMakeLists.txt); the probe takes its process table
// from a fixture that names each window's process as a Zoom or Teams executable.

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "native_meeting_presence/probe.h"
#include "platform/accessibility_tree.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace corvalune::native_meeting_presence {
namespace {

using nlohmann::json;
using platform::AccessibleApplication;
using platform::AccessibleElement;

constexpr const char* kZoom = "/opt/zoom/zoom";
constexpr const char* kTeams = "/usr/share/teams/teams";

// A stand-in window; closed (its input ended, then ended itself) when the test is done with it.
class Window {
 public:
  explicit Window(std::vector<std::string> args) {
    args.insert(args.begin(), CORVALUNE_ATSPI_WINDOW);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

const AccessibleElement* find_titled(const std::vector<AccessibleElement>& elements,
                                     const std::string& title) {
  for (const auto& element : elements) {
    if (element.title == title) return &element;
    if (const auto* found = find_titled(element.children, title)) return found;
  }
  return nullptr;
}

const AccessibleApplication* find_app(const std::vector<AccessibleApplication>& apps, std::uint32_t pid) {
  for (const auto& app : apps) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

using Outcome = testing::ProgramOutcome;

// The real probe over a fixture that lists the processes of one app; `env` entries are added (NAME=value).
Outcome probe(const testing::TempDir& dir, const std::vector<std::uint32_t>& pids, const char* executable,
              const std::vector<std::string>& env = {}) {
  json processes = json::array();
  for (auto pid : pids) processes.push_back({{"pid", pid}, {"executable", executable}});
  const json fixture = {{"display", true}, {"accessibilityBus", true}, {"processes", processes}};
  const auto path = dir / "fixture.json";
  std::ofstream(path) << fixture.dump();
  std::vector<std::string> changes = {std::string(kFixtureVariable) + "=" + path.string()};
  changes.insert(changes.end(), env.begin(), env.end());
  return testing::run_program({CORVALUNE_APPLICATION_BINARY, std::string(kProbeFlag)}, changes);
}

// The session this test runs in, as the program entry would read it.
base::Environment session() {
  auto variable = [](const char* name) -> base::Variable {
    const char* value = std::getenv(name);
    return value ? base::Variable(value) : std::nullopt;
  };
  base::Environment environment;
  environment.set("XDG_RUNTIME_DIR", variable("XDG_RUNTIME_DIR"));
  environment.set("DISPLAY", variable("DISPLAY"));
  environment.set("DBUS_SESSION_BUS_ADDRESS", variable("DBUS_SESSION_BUS_ADDRESS"));
  environment.set("AT_SPI_BUS_ADDRESS", variable("AT_SPI_BUS_ADDRESS"));
  return environment;
}

class AccessibilityTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      GTEST_SKIP() << "the accessibility bus (at-spi2-core) is not installed";
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run under Xvfb and dbus-run-session)";
    ::unsetenv("NO_AT_BRIDGE");  // GTK registers with the accessibility bus only without it
  }
};

TEST_F(AccessibilityTrees, RealControlsDecideThePhase) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* executable;
    std::vector<std::string> window;
    // The control as the reader maps it.
    const char* role;
    std::optional<std::string> identifier;
    bool enabled;
    // The probe's verdict.
    const char* phase;  // "" for no observation
    bool surface;
  };
  const std::vector<Case> cases = {
      {"a Leave button: in a meeting", kZoom, {"button", "Leave"}, "AXButton", {}, true, "active", true},
      {"only Join now: before joining",
       kTeams,
       {"button", "Join now"},
       "AXButton",
       {},
       true,
       "prejoin",
       false},
      {"a disabled Leave button: nothing",
       kZoom,
       {"button", "Leave", "disabled"},
       "AXButton",
       {},
       false,
       "",
       false},
      {"any element with the hang-up identifier",
       kTeams,
       {"label", "Calling", "id=hangup-button"},
       "label",
       "hangup-button",
       true,
       "active",
       true},
  };
  std::vector<std::unique_ptr<Window>> windows;
  std::set<std::uint32_t> pids;
  for (const auto& c : cases) {
    windows.push_back(std::make_unique<Window>(c.window));
    pids.insert(windows.back()->pid());
  }
  // The windows join the accessibility bus a moment after they start: wait until every control is there.
  // Reading all four at once on a loaded machine can take longer than the probe's own budget for one app,
  // so the wait reads with room to spare.
  const platform::AccessibilityLimits patient{.budget = std::chrono::seconds(8),
                                              .call_timeout = std::chrono::seconds(2)};
  std::vector<AccessibleApplication> apps;
  ASSERT_TRUE(testing::eventually(
      [&] {
        apps = platform::read_accessible_applications(session(), pids, patient);
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const auto* app = find_app(apps, windows[i]->pid());
          if (!app || !find_titled(app->windows, cases[i].window[1])) return false;
        }
        return true;
      },
      std::chrono::seconds(40)));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& app_windows = find_app(apps, windows[i]->pid())->windows;
    ASSERT_EQ(app_windows.size(), 1u) << c.name;
    EXPECT_EQ(app_windows[0].role, "AXWindow") << c.name;
    EXPECT_EQ(app_windows[0].title, "Meeting controls") << c.name;
    const auto* control = find_titled(app_windows, c.window[1]);
    EXPECT_EQ(control->role, c.role) << c.name;
    EXPECT_EQ(control->identifier, c.identifier) << c.name;
    EXPECT_EQ(control->enabled, c.enabled) << c.name;
    EXPECT_EQ(control->hidden, false) << c.name;

    // Teams runs several processes of one executable; the window may belong to any of them.
    std::vector<std::uint32_t> app_pids = {windows[i]->pid()};
    if (c.executable == kTeams) app_pids.insert(app_pids.begin(), static_cast<std::uint32_t>(::getpid()));
    const auto outcome = probe(dir, app_pids, c.executable);
    ASSERT_EQ(outcome.code, 0) << c.name << outcome.err;
    EXPECT_EQ(outcome.err, "") << c.name;
    const auto envelope = json::parse(outcome.out);
    ASSERT_EQ(envelope["applications"].size(), 1u) << c.name << outcome.out;
    EXPECT_EQ(envelope["applications"][0]["meetingSurfaceVisible"], c.surface) << c.name;
    const auto& observations = envelope["observations"];
    EXPECT_EQ(observations.empty() ? "" : observations[0]["phase"].get<std::string>(), c.phase) << c.name;
  }

  // The bounds: a read that may hold one element, or nothing below the windows, keeps the window alone.
  for (auto bounded :
       {platform::AccessibilityLimits{.max_elements = 1}, platform::AccessibilityLimits{.max_depth = 0}}) {
    const auto shallow = platform::read_accessible_applications(session(), {windows[0]->pid()}, bounded);
    ASSERT_EQ(shallow.size(), 1u);
    ASSERT_EQ(shallow[0].windows.size(), 1u);
    EXPECT_EQ(shallow[0].windows[0].title, "Meeting controls");
    EXPECT_TRUE(shallow[0].windows[0].children.empty());
  }

  // Without a bus to reach, the same meeting window goes unseen, quietly: the probe still answers.
  const auto no_bus = probe(dir, {windows[0]->pid()}, kZoom,
                            {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                             "AT_SPI_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + dir.path().string()});
  ASSERT_EQ(no_bus.code, 0) << no_bus.err;
  EXPECT_EQ(no_bus.err, "");
  EXPECT_EQ(json::parse(no_bus.out)["observations"], json::array()) << no_bus.out;
  EXPECT_EQ(json::parse(no_bus.out)["applications"][0]["meetingSurfaceVisible"], false);

  // An app that stops answering costs one call's timeout, not the read of the apps after it: with three of
  // the four stopped, the one that answers is still read, wherever the desktop lists it.
  // A read on a busy machine can run out of its budget before any app answers, so it is tried again; one
  // that spends its budget on the stopped apps never finds the answering one.
  for (std::size_t i : {0u, 2u, 3u}) ::kill(static_cast<pid_t>(windows[i]->pid()), SIGSTOP);
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto with_stopped = platform::read_accessible_applications(session(), pids);
        const auto* answering = find_app(with_stopped, windows[1]->pid());
        return answering && find_titled(answering->windows, "Join now");
      },
      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace corvalune::native_meeting_presence
