// The application's watermark control through its commands, against a scripted library that records each
// request and answers a set reply: the view and its revision, enabling and its refusals, removal, the
// library check before loading, and the strict reading of replies.

#include "watermark/commands.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "store/settings.h"
#include "support/wait.h"
#include "watermark/library.h"
#include "watermark/state.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using watermark::WatermarkStatus;

class WatermarkCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(resources_);
    fs::create_directories(script_);
    for (const char* name : {"libcorvalune_watermark.so", "libcorvalune_watermark.so.manifest"}) {
      fs::copy_file(fs::path(CORVALUNE_SCRIPTED_WATERMARK_DIR) / name, resources_ / name);
    }
    ::setenv("CORVALUNE_SCRIPTED_WATERMARK", script_.c_str(), 1);
    reply(R"({"status":"ready"})");
    services_.state.set(state_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::install_shell_commands(*dispatcher, app_));
    ASSERT_TRUE(watermark::install_watermark_commands(*dispatcher, services_));
    app_.dispatcher = dispatcher;
  }
  void TearDown() override {
    loop_.reset();
    AppFixture::TearDown();
  }

  // Replaced whole, so a library call from the refresh loop never reads a half-written (empty) reply,
  // which would settle the status as "unavailable" and end the loop's asking.
  void reply(const std::string& text) {
    std::ofstream(script_ / "reply.next", std::ios::trunc) << text;
    fs::rename(script_ / "reply.next", script_ / "reply");
  }
  // The requests the library has recorded in full (the loop may be writing the next one meanwhile); a
  // placeholder until the first.
  std::vector<Json> requests() {
    std::ifstream in(script_ / "requests");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Json> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(Json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  Json last_request() {
    const auto all = requests();
    return all.empty() ? Json::object() : all.back();
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event != watermark::kWatermarkEvent) continue;
      EXPECT_EQ(emitted.label, std::optional<std::string>("main"));
      out.push_back(Json::parse(emitted.payload));
    }
    return out;
  }
  Json ok_call(const std::string& name, const std::string& args = "{}") {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  std::optional<std::string> stored() {
    return store::load_setting(*store_, watermark::kEnabledSetting).value();
  }

  fs::path resources_ = temp_ / "resources";
  fs::path script_ = temp_ / "script";
  std::atomic<bool> recording_{false};
  std::shared_ptr<watermark::WatermarkState> state_ = std::make_shared<watermark::WatermarkState>(false);
  watermark::Services services_{.shell = app_.shell,
                                .store = app_.store,
                                .ui_language = app_.ui_language,
                                .is_recording = [this] { return recording_.load(); },
                                .resource_dir = [this] { return resources_; }};
  std::unique_ptr<watermark::RefreshLoop> loop_;
};

TEST_F(WatermarkCommandsTest, StateAnswersTheViewAndNeverEmits) {
  reply(
      R"({"cameras":[{"inUse":true,"name":"Desk \u2014 Corvalune","id":"corvalune-watermark:usb-1"}],"status":"ready"})");
  EXPECT_EQ(
      call("watermark_state").text,
      R"({"revision":1,"state_revision":1,"enabled":false,"recording":false,"status":"ready","cameras":[{"id":"corvalune-watermark:usb-1","name":"Desk — Corvalune","inUse":true}]})");
  EXPECT_EQ(requests().back().dump(), R"({"action":"status","active":false,"chinese":false})");
  // The same answer keeps the revision; a change in "inUse" alone raises it by one.
  EXPECT_EQ(ok_call("watermark_state")["revision"], 1);
  reply(
      R"({"status":"ready","cameras":[{"id":"corvalune-watermark:usb-1","name":"Desk — Corvalune","inUse":false}]})");
  EXPECT_EQ(ok_call("watermark_state")["revision"], 2);
  EXPECT_TRUE(events().empty());
}

TEST_F(WatermarkCommandsTest, EnablingNeedsAReadyCameraAndStoresTheChoice) {
  reply(R"({"status":"approval_required"})");
  const auto refused = call("set_watermark_enabled", R"({"enabled":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, watermark::kSetUpFirstText);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(events().empty());

  reply(R"({"status":"ready"})");
  const Json view = ok_call("set_watermark_enabled", R"({"enabled":true})");
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(stored(), "true");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events().back(), view);

  // Turning it off is never refused for the camera's status.
  reply(R"({"status":"unavailable"})");
  EXPECT_EQ(ok_call("set_watermark_enabled", R"({"enabled":false})")["enabled"], false);
  EXPECT_EQ(stored(), "false");
  EXPECT_EQ(events().size(), 2u);

  for (const char* bad : {"{}", R"({"enabled":"yes"})"}) {
    const auto answer = call("set_watermark_enabled", bad);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("invalid args `enabled` for command `set_watermark_enabled`"))
        << answer.text;
  }
}

TEST_F(WatermarkCommandsTest, RemovalTurnsTheWatermarkOffFirst) {
  ASSERT_TRUE(ok_call("set_watermark_enabled", R"({"enabled":true})")["enabled"] == true);
  reply(R"({"status":"removing"})");
  const Json removed = ok_call("remove_watermark_camera");
  EXPECT_EQ(removed["status"], "removing");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 3u);  // enabling, then the two steps of removal
  EXPECT_EQ(sent[1]["enabled"], false);
  EXPECT_EQ(sent[2], removed);
  const auto asked = requests();
  EXPECT_EQ(asked[asked.size() - 2]["action"], "refresh");
  EXPECT_EQ(asked.back(), Json::parse(R"({"action":"remove","active":false,"chinese":false})"));
  EXPECT_EQ(stored(), "false");
}

TEST_F(WatermarkCommandsTest, SetUpAnswersAndEmitsTheInstallView) {
  reply(R"({"status":"installing"})");
  EXPECT_EQ(ok_call("setup_watermark")["status"], "installing");
  EXPECT_EQ(requests().back()["action"], "install");
  EXPECT_EQ(events().size(), 1u);
}

// The library is loaded only when it matches the build's manifest; a refused or missing library reads as
// package_unavailable and is tried again at every call.
TEST_F(WatermarkCommandsTest, LoadsOnlyTheLibraryTheBuildMade) {
  const fs::path library = resources_ / "libcorvalune_watermark.so";
  const fs::path aside = temp_ / "aside.so";
  fs::rename(library, aside);
  EXPECT_EQ(ok_call("watermark_state")["status"], "package_unavailable");
  EXPECT_FALSE(fs::exists(script_ / "requests"));

  fs::copy_file(aside, library);
  std::ofstream(library, std::ios::app) << '\0';
  EXPECT_EQ(ok_call("watermark_state")["status"], "package_unavailable");
  fs::remove(library);
  fs::copy_file(aside, library);
  fs::permissions(library, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(ok_call("watermark_state")["status"], "package_unavailable");
  EXPECT_FALSE(fs::exists(script_ / "requests"));

  fs::permissions(library, fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(ok_call("watermark_state")["status"], "ready");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(WatermarkCommandsTest, UnusableRepliesReadAsUnavailable) {
  const std::string camera = R"({"id":"a","name":"b","inUse":false})";
  struct Case {
    std::string reply;
    std::optional<std::string> length;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":"Ready"})", {}},
           {R"({"status":"ready","extra":1})", {}},
           {R"({"status":"ready","status":"ready"})", {}},
           {R"({"status":"ready","cameras":[{"id":"a","name":"b"}]})", {}},
           {R"({"status":"ready","cameras":[{"id":"a","name":"b","inUse":false,"x":1}]})", {}},
           {R"({"status":"ready"} x)", {}},
           {R"({"status":"ready"})", "0"},
           {R"({"status":"ready"})", "16385"},
           {R"({"status":"ready"})", "-3"},
       }) {
    reply(c.reply);
    fs::remove(script_ / "length");
    if (c.length) std::ofstream(script_ / "length") << *c.length;
    const Json view = ok_call("watermark_state");
    EXPECT_EQ(view["status"], "unavailable") << c.reply << " " << c.length.value_or("");
    EXPECT_TRUE(view["cameras"].empty());
  }
  fs::remove(script_ / "length");
  // A reply of exactly the buffer's size is read; members in any order, cameras in the reply's order.
  std::string full = R"({"cameras":[)" + camera + R"(,{"inUse":true,"id":"c","name":"d"}],"status":"ready"})";
  full.insert(0, std::string(16384 - full.size(), ' '));
  reply(full);
  const Json view = ok_call("watermark_state");
  EXPECT_EQ(view["status"], "ready");
  ASSERT_EQ(view["cameras"].size(), 2u);
  EXPECT_EQ(view["cameras"][1]["id"], "c");
}

TEST(WatermarkRevision, NeverWraps) {
  watermark::WatermarkView last;
  last.revision = std::numeric_limits<std::uint64_t>::max();
  watermark::WatermarkView next = last;
  next.enabled = true;
  EXPECT_EQ(watermark::next_revision(last, next), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(watermark::next_revision(std::nullopt, next), 1u);
}

TEST(WatermarkSetting, OnlyExactlyTrueTurnsItOn) {
  EXPECT_TRUE(watermark::enabled_from_setting("true"));
  for (const char* other : {"True", "1", "TRUE", "true ", ""})
    EXPECT_FALSE(watermark::enabled_from_setting(other)) << other;
  EXPECT_FALSE(watermark::enabled_from_setting(std::nullopt));
}

// While on, the loop renews the pulse with "active" following the recording, and emits only changes.
TEST_F(WatermarkCommandsTest, RefreshLoopFollowsTheRecording) {
  ASSERT_TRUE(ok_call("set_watermark_enabled", R"({"enabled":true})")["enabled"] == true);
  const std::size_t before = events().size();
  loop_ = std::make_unique<watermark::RefreshLoop>(services_, std::chrono::milliseconds(20));
  recording_ = true;
  ASSERT_TRUE(eventually([&] {
    return last_request()["active"] == true && !events().empty() && events().back()["recording"] == true;
  }));
  const std::size_t emitted = events().size();
  const std::size_t asked = requests().size();
  ASSERT_TRUE(eventually([&] { return requests().size() > asked + 3; }));
  EXPECT_EQ(events().size(), emitted);  // nothing changed, nothing sent
  EXPECT_GT(emitted, before);
  recording_ = false;
  ASSERT_TRUE(
      eventually([&] { return last_request()["active"] == false && events().back()["recording"] == false; }));

  // Off, but an installation under way: the loop keeps asking, so the page learns when it settles.
  ASSERT_TRUE(ok_call("set_watermark_enabled", R"({"enabled":false})")["enabled"] == false);
  reply(R"({"status":"installing"})");
  EXPECT_EQ(ok_call("watermark_state")["status"], "installing");
  const std::size_t seen = events().size();
  reply(R"({"status":"ready"})");
  ASSERT_TRUE(eventually([&] { return events().size() > seen && events().back()["status"] == "ready"; }));
  EXPECT_EQ(last_request()["action"], "refresh");
}

// The wait between renewals ends when the mark is switched off, so the loop, asleep while off, follows
// what comes next at once rather than after the rest of its period.
TEST_F(WatermarkCommandsTest, SwitchingOffWakesTheRenewalWait) {
  ASSERT_TRUE(ok_call("set_watermark_enabled", R"({"enabled":true})")["enabled"] == true);
  const std::size_t enabled = requests().size();
  loop_ = std::make_unique<watermark::RefreshLoop>(services_, std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return requests().size() > enabled; }));  // the first renewal
  ASSERT_TRUE(ok_call("set_watermark_enabled", R"({"enabled":false})")["enabled"] == false);
  // An installation under way, as the state command learns it: the loop, asleep while off, follows it.
  reply(R"({"status":"installing"})");
  const std::size_t asked = requests().size();
  EXPECT_EQ(ok_call("watermark_state")["status"], "installing");
  ASSERT_TRUE(eventually([&] { return requests().size() > asked + 1; }));
  EXPECT_EQ(last_request()["action"], "refresh");
}

}  // namespace
}  // namespace corvalune::testing
