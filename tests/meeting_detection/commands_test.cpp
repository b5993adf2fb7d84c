// The switches' commands on a real store: a command that fails stores nothing (its checks run before any
// write, and its rows are written together).

#include "native_meeting_presence/commands.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "command/handler.h"
#include "native_meeting_presence/observer.h"
#include "native_messaging/bridge.h"
#include "native_messaging/meeting_commands/commands.h"
#include "platform/opener.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune {
namespace {

// Keeps the installed handlers in a map by command name, so a test can call one directly and read
// back its JSON text without a running window.
class Handlers : public command::Registrar {
 public:
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    // Assignment replaces a handler already stored under the name, which lets the store page test
    // install the same commands again on each pass.
    handlers_[std::string(name)] = std::move(handler);
    return ok();
  }
  // The arguments are passed on as JSON text. A name that was never installed makes at() throw, so
  // it shows up as an exception and not as a refused command.
  Result<std::string> call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto value = handlers_.at(name)(command::CommandCall{name, "main", args.dump(), nullptr});
    // Only the message survives a failure, under the uncoded code, so tests can compare the text
    // but not the handler's own code.
    if (!value) return fail(uncoded, value.error().message);
    return value->json;
  }

 private:
  std::map<std::string, command::CommandFn> handlers_;
};

class SwitchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.set(std::shared_ptr<store::StoreHandle>(testing::open_store(dir_ / "store")));
  }
  // Runs before the fixture's members are destroyed, so the bridge stops while the store and
  // folder still exist. Tests that start no bridge leave the slot empty, hence the check.
  void TearDown() override {
    if (auto bridge = bridge_.get()) bridge->stop();
  }
  // The bridge, running, or unavailable when its data folder cannot be made.
  void start_bridge(bool available) {
    auto data = dir_ / "data";
    // A regular file at this path makes creating the folder fail. The temporary stream closes at
    // the end of the statement, so the file is in place before the bridge starts.
    if (!available) std::ofstream(data) << "a file where the folder should be";
    bridge_.set(native_messaging::NativeMessagingBridge::start(
        data, base::Environment({"HOME=" + (dir_ / "home").string()}), {}, presence_.get(), {}));
    ASSERT_EQ(bridge_.get()->available(), available);
    ASSERT_TRUE(native_messaging::install_bridge_commands(handlers_, services_));
  }
  // A failed load and a missing row both give nullopt. A stored "0" is still a value, so
  // EXPECT_FALSE(setting(...)) checks that no row exists, not that a switch is off.
  std::optional<std::string> setting(std::string_view key) {
    auto value = store::load_setting(*store_.get(), key);
    return value ? *value : std::nullopt;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the slots that
  // may hold files open in it.
  testing::TempDir dir_;
  base::Slot<store::StoreHandle> store_;
  base::Slot<native_messaging::NativeMessagingBridge> bridge_;
  base::Slot<meeting_presence::MeetingPresence> presence_;
  const base::Environment environment_{};
  platform::Opener opener_{environment_, [](std::string_view) -> Result<void> { return ok(); }};
  // Built from the members above, so it has to stay below them; the callbacks left empty here are
  // filled in by the test that needs them.
  native_messaging::Services services_{bridge_, store_, presence_, opener_, {}, {}, {}, {}, {}, {}, {}, {}};
  Handlers handlers_;
};

TEST_F(SwitchCommands, AutoStartNeedsPromptsFirstAndStoresNothingWhenRefused) {
  start_bridge(true);
  auto refused = handlers_.call("set_google_meet_auto_start_enabled", {{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Turn on Google Meet meeting prompts first.");
  // No row at all, not even "0": the refusal came before the write.
  EXPECT_FALSE(setting("google_meet_auto_start_enabled"));

  ASSERT_TRUE(handlers_.call("set_google_meet_detection_enabled", {{"enabled", true}}));
  auto status =
      nlohmann::json::parse(*handlers_.call("set_google_meet_auto_start_enabled", {{"enabled", true}}));
  EXPECT_EQ(status["autoStartEnabled"], true);
  EXPECT_EQ(status["detectionStatus"], "waiting-for-extension");
  // Switching prompts off switches automatic starts off too, in the same write.
  status = nlohmann::json::parse(*handlers_.call("set_google_meet_detection_enabled", {{"enabled", false}}));
  EXPECT_EQ(status["autoStartEnabled"], false);
  EXPECT_EQ(setting("google_meet_detection_enabled"), "0");
  EXPECT_EQ(setting("google_meet_auto_start_enabled"), "0");
}

TEST_F(SwitchCommands, AnUnavailableBridgeRefusesSwitchingOnBeforeAnyWrite) {
  start_bridge(false);
  for (const char* command : {"set_google_meet_integration_enabled", "set_google_meet_detection_enabled"}) {
    auto refused = handlers_.call(command, {{"enabled", true}});
    ASSERT_FALSE(refused) << command;
    // Only the start is compared, leaving the test independent of whatever detail follows it.
    EXPECT_TRUE(refused.error().text().starts_with("create Native Messaging data directory")) << refused.error();
  }
  EXPECT_FALSE(setting("google_meet_integration_enabled"));
  EXPECT_FALSE(setting("google_meet_detection_enabled"));
  // Neither command names this switch; its row is checked too, so that a refusal leaves no related
  // row behind.
  EXPECT_FALSE(setting("google_meet_speaker_attribution_enabled"));
  // Switching off still works and reports the failure.
  auto status =
      nlohmann::json::parse(*handlers_.call("set_google_meet_integration_enabled", {{"enabled", false}}));
  // The call itself succeeds here: the bridge's failure travels inside the status, and the "0" is
  // still stored.
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["detectionStatus"], "unavailable");
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("create Native Messaging data directory"));
  EXPECT_EQ(setting("google_meet_integration_enabled"), "0");
}

// The store page opens in the chosen browser; one that ends at once with a failure (as a browser does
// that cannot open a window here) or cannot start opened nothing, so the link is offered in the window.
TEST_F(SwitchCommands, TheStorePageIsOfferedWhenTheBrowserOpensNothing) {
  const struct {
    const char* name;
    const char* script;  // the browser's program, or null for one that is not there
    bool offered;
  } cases[] = {
      {"ends with a failure", "#!/bin/sh\nexit 1\n", true},
      {"is missing", nullptr, true},
      {"opens the page", "#!/bin/sh\nexit 0\n", false},
  };
  for (const auto& c : cases) {
    // Each case has its own file name, so "is missing" cannot find the script written by the pass
    // before it.
    const auto program = dir_ / "browsers" / c.name;
    if (c.script) {
      std::filesystem::create_directories(program.parent_path());
      std::ofstream(program) << c.script;
      // A newly written file has no execute permission, and without it the first and third cases
      // would fail to start instead of ending with their exit codes.
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // The callbacks capture this pass's locals by reference and are valid only until it ends; the
    // next pass replaces them before it calls the command.
    std::vector<std::string> offers;
    services_.opens_in_page = [] { return false; };
    services_.open_link = [&](const std::string& url) { offers.push_back(url); };
    services_.browser_targets = [&] {
      return std::vector<native_messaging::BrowserTarget>{{"chromium", "Chromium", program}};
    };
    ASSERT_TRUE(native_messaging::install_bridge_commands(handlers_, services_)) << c.name;
    // The command succeeds in all three cases; a browser that opened nothing shows only in the
    // offers.
    ASSERT_TRUE(handlers_.call("open_browser_extension", {{"browser", "chromium"}})) << c.name;
    // Comparing whole lists also catches a link offered twice.
    EXPECT_EQ(offers, c.offered ? std::vector<std::string>{std::string(native_messaging::extension_store_url())}
                                : std::vector<std::string>{})
        << c.name;
  }
}

TEST_F(SwitchCommands, NativePlatformSwitches) {
  base::Slot<native_meeting_presence::NativeMeetingPresence> detection;
  native_meeting_presence::ObserverHooks hooks;
  // Access is always granted, so the "scanning" status below does not depend on the machine's
  // permissions.
  hooks.access_granted = [] { return true; };
  detection.set(std::make_shared<native_meeting_presence::NativeMeetingPresence>(false, false, nullptr, hooks,
                                                                                 native_meeting_presence::ProbeProgram{"/nonexistent", {}}));
  native_meeting_presence::Services services{detection, store_, opener_};
  Handlers handlers;
  ASSERT_TRUE(native_meeting_presence::install_native_commands(handlers, services));
  // "Zoom" is not an accepted platform id, unlike "microsoft-teams" below, and the refusal writes
  // no row.
  auto unknown =
      handlers.call("set_native_meeting_platform_enabled", {{"platform", "Zoom"}, {"enabled", true}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown native meeting platform.");
  EXPECT_FALSE(setting("native_zoom_detection_enabled"));

  auto view = nlohmann::json::parse(*handlers.call("set_native_meeting_platform_enabled",
                                                   {{"platform", "microsoft-teams"}, {"enabled", true}}));
  // One platform is enough for the overall flag: Teams is on while Zoom stays off.
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["teamsEnabled"], true);
  EXPECT_EQ(view["status"], "scanning");
  // Switching one platform writes all three rows: Zoom gets an explicit "0", Teams "1", and the
  // older single switch "0" even though Teams is on.
  EXPECT_EQ(setting("native_zoom_detection_enabled"), "0");
  EXPECT_EQ(setting("native_teams_detection_enabled"), "1");
  EXPECT_EQ(setting("native_meeting_detection_enabled"), "0");

  // A per-platform row wins over the older single switch, and "true" is not "1".
  ASSERT_TRUE(store::save_setting(*store_.get(), "native_meeting_detection_enabled", "1"));
  ASSERT_TRUE(store::save_setting(*store_.get(), "native_zoom_detection_enabled", "true"));
  const auto loaded = native_meeting_presence::load_native_switches(store_.get().get());
  // Zoom has its own row, so the older switch's "1" is not used, and "true" reads as off. Teams
  // still reads the "1" stored by the command above.
  EXPECT_FALSE(loaded.zoom);
  EXPECT_TRUE(loaded.teams);
}

}  // namespace
}  // namespace corvalune
