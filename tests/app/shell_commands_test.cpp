// The shell's small commands through the guard and the dispatcher, on a real store.

#include <algorithm>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "store/settings.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;

// Each test calls commands by name with JSON arguments, compares the whole answer, then checks
// what the command left behind in the store or on the shell. Steps within a test build on one
// another: a refusal is judged against the value stored just before it, and a failure set on the
// shell stays set for the calls that follow. One test assembles its own services around a store
// that failed to open, because the fixture's store works.
class ShellCommands : public AppFixture {};

TEST_F(ShellCommands, ThemeAndAccentAreStoredAndReportedWithDefaults) {
  // Asked before anything is written, so these answers are the defaults and not stored values.
  EXPECT_EQ(call("ui_theme"), resolved("\"system\""));
  EXPECT_EQ(call("accent_color"), resolved("\"orange\""));

  EXPECT_EQ(call("set_ui_theme", R"({"theme":"dark"})"), resolved("null"));
  EXPECT_EQ(call("ui_theme"), resolved("\"dark\""));
  EXPECT_EQ(call("set_accent_color", R"({"accent":"teal"})"), resolved("null"));
  EXPECT_EQ(call("accent_color"), resolved("\"teal\""));

  // Values compare exactly: a stored value in another letter case reads as the default and stays.
  ASSERT_TRUE(store::save_setting(*store_, "ui_theme", "Dark"));
  EXPECT_EQ(call("ui_theme"), resolved("\"system\""));
  EXPECT_EQ(store::load_setting(*store_, "ui_theme").value(), std::optional<std::string>("Dark"));

  // Reading and writing treat an unknown value differently: the stored "Dark" above reads as
  // "system", while setting "Dark" is refused instead of being folded to "dark".
  EXPECT_EQ(call("set_ui_theme", R"({"theme":"Dark"})"), rejected("Unknown theme."));
  EXPECT_EQ(call("set_accent_color", R"({"accent":"green"})"), rejected("Unknown accent color."));
  EXPECT_EQ(store::load_setting(*store_, "accent_color").value(), std::optional<std::string>("teal"));
}

// Reads fall back to the defaults, so the interface can still be drawn, while writes are refused
// because the choice could not be kept.
TEST_F(ShellCommands, UnavailableStoreGivesDefaultsAndRefusesWrites) {
  // A fresh application whose store failed to open.
  lib::Services broken;
  broken.shell.set(&shell_);
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  ASSERT_TRUE(lib::install_shell_commands(*dispatcher, broken));
  broken.dispatcher = dispatcher;
  // The store is set after the commands are installed, yet its error text appears in the answers
  // below: the commands look the store up when they are called, not when they are installed.
  broken.store.set(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed("disk I/O error")));
  auto handler = lib::make_command_handler(broken);
  // Sends through the local handler; the fixture's call() would reach the application whose store
  // works.
  auto ask = [&](const std::string& name, const std::string& args) {
    return lib::testing::one_answer(handler, name, "main", args);
  };
  EXPECT_EQ(ask("ui_theme", "{}"), resolved("\"system\""));
  EXPECT_EQ(ask("accent_color", "{}"), resolved("\"orange\""));
  EXPECT_EQ(ask("set_ui_theme", R"({"theme":"light"})"),
            rejected("Transcript storage is unavailable: disk I/O error"));
  EXPECT_EQ(ask("set_accent_color", R"({"accent":"rose"})"),
            rejected("Transcript storage is unavailable: disk I/O error"));
}

TEST_F(ShellCommands, OpenAtLoginReportsWhatTheSystemSays) {
  EXPECT_EQ(call("open_at_login"), resolved(R"({"enabled":false})"));
  // This setter answers with the resulting state, where the theme and accent setters answer null.
  // The setting is stored as the word "on", not as a JSON boolean.
  EXPECT_EQ(call("set_open_at_login", R"({"enabled":true})"), resolved(R"({"enabled":true})"));
  EXPECT_EQ(store::load_setting(*store_, "open_at_login").value(), std::optional<std::string>("on"));

  // The system refuses: its error is answered and the stored choice stays.
  shell_.fail_autostart = "the autostart folder is read-only";
  EXPECT_EQ(call("set_open_at_login", R"({"enabled":false})"), rejected("the autostart folder is read-only"));
  EXPECT_EQ(store::load_setting(*store_, "open_at_login").value(), std::optional<std::string>("on"));
  EXPECT_EQ(call("open_at_login"), resolved(R"({"enabled":true})"));

  EXPECT_EQ(call("set_open_at_login", R"({"enabled":"yes"})").ok, false);
}

TEST_F(ShellCommands, LegalPagesOpenTheirAddresses) {
  EXPECT_EQ(call("open_legal_page", R"({"page":"terms"})"), resolved("null"));
  EXPECT_EQ(call("open_legal_page", R"({"page":"apple-eula"})"), resolved("null"));
  EXPECT_EQ(shell_.opened_urls(),
            (std::vector<std::string>{"https://pelmar.audio/corvalune/terms",
                                      "https://www.apple.com/legal/internet-services/itunes/dev/stdeula/"}));
  // Page names compare exactly: "Help" is refused, while "help" is accepted below.
  EXPECT_EQ(call("open_legal_page", R"({"page":"Help"})"), rejected("Unknown page."));
  // Nothing opens it: the main window offers the link, and the command has done what it could.
  EXPECT_TRUE(std::ranges::none_of(shell_.emitted(), [](const auto& e) { return e.event == "corvalune://browser-link"; }));
  shell_.fail_open_url = "no browser";
  // The answer is still null when no browser opens; the failure shows only in the event sent to
  // the main window.
  EXPECT_EQ(call("open_legal_page", R"({"page":"help"})"), resolved("null"));
  const auto emitted = shell_.emitted();
  // Ends the test here if nothing was emitted, since back() on an empty vector is undefined.
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "corvalune://browser-link");
  EXPECT_EQ(emitted.back().label, std::optional<std::string>("main"));
  EXPECT_EQ(emitted.back().payload, R"({"url":"https://pelmar.audio/corvalune/help","offered":true})");
}

TEST_F(ShellCommands, WindowModeAndQuit) {
  EXPECT_EQ(call("set_window_mode", R"({"compact":true})"), resolved("null"));
  auto main = shell_.window("main");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(420, 300));
  EXPECT_TRUE(main.on_top);
  EXPECT_TRUE(main.all_workspaces);
  EXPECT_FALSE(main.centred);

  // Hidden first, so the visibility check below proves that leaving compact mode also shows the
  // window again.
  ASSERT_TRUE(shell_.hide_window("main"));
  EXPECT_EQ(call("set_window_mode", R"({"compact":false})"), resolved("null"));
  shell_.drain();
  // main is a copy taken in compact mode, so it must be read again to see the new size and flags.
  main = shell_.window("main");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(880, 680));
  EXPECT_FALSE(main.on_top);
  EXPECT_TRUE(main.centred);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);

  // A hidden window is brought back, but a closed one cannot be resized, so the command is
  // refused.
  ASSERT_TRUE(shell_.close_window("main"));
  EXPECT_EQ(call("set_window_mode", R"({"compact":false})"), rejected("main window missing"));

  EXPECT_EQ(call("quit_app"), resolved("null"));
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(ShellCommands, InterfaceLanguage) {
  // The preference is what the user chose, the effective language what it resolves to; "system"
  // gives "en" here.
  EXPECT_EQ(call("ui_language"), resolved(R"({"preference":"system","effective":"en"})"));
  EXPECT_EQ(call("set_ui_language", R"({"preference":"zh-CN"})"),
            resolved(R"({"preference":"zh-CN","effective":"zh-CN"})"));
  EXPECT_EQ(store::load_setting(*store_, "ui_language").value(), std::optional<std::string>("zh-CN"));
  EXPECT_EQ(shell_.window("main").options.title, "Corvalune — 本机运行的私密 AI 会议助手");

  // Near misses of valid values: neither letter case nor a leading space is forgiven.
  for (const char* bad : {R"({"preference":"ZH-CN"})", R"({"preference":" en"})"}) {
    auto answer = call("set_ui_language", bad);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("invalid args `preference` for command `set_ui_language`"), std::string::npos)
        << answer.text;
  }
  EXPECT_EQ(store::load_setting(*store_, "ui_language").value(), std::optional<std::string>("zh-CN"));

  // "system" follows the system language once it is known.
  language_->set_system_is_chinese(true);
  EXPECT_EQ(call("set_ui_language", R"({"preference":"system"})"),
            resolved(R"({"preference":"system","effective":"zh-CN"})"));
  // An explicit choice wins over the system language, which is still Chinese here.
  EXPECT_EQ(call("set_ui_language", R"({"preference":"en"})"), resolved(R"({"preference":"en","effective":"en"})"));
  EXPECT_EQ(shell_.window("main").options.title, "Corvalune — Private on-device AI meeting assistant");
}

TEST_F(ShellCommands, BlockedStartupRefusesEvenQuit) {
  app_.gate.block();
  // The refusal carries a second value, "startup_blocked", besides its text, unlike the other
  // refusals in these tests.
  EXPECT_EQ(call("quit_app"),
            rejected("Corvalune startup is blocked by a database error.", "startup_blocked"));
  // An empty exit code, as opposed to the 0 of a normal quit, shows that the command never reached
  // the shell.
  EXPECT_EQ(shell_.exit_code(), std::nullopt);
}

}  // namespace
}  // namespace corvalune::testing
