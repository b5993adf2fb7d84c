// Window helpers, run events, the tray menu and the interface-language texts.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "lib/run_events.h"
#include "lib/windows.h"
#include "tray/tray.h"

namespace corvalune::testing {
namespace {

class Windows : public AppFixture {};

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"Team sync & plan", "Team%20sync%20%26%20plan"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(lib::percent_encode(text), encoded) << text;
}

TEST_F(Windows, EventsToTheMainWindowNeedAPlainName) {
  ASSERT_TRUE(lib::emit_to_main_window(app_, "corvalune://open-update", "null"));
  ASSERT_TRUE(lib::emit_to_main_window(app_, "会议/更新", "{}"));
  EXPECT_FALSE(lib::emit_to_main_window(app_, "open update", "null"));
  EXPECT_FALSE(lib::emit_to_main_window(app_, "", "null"));
  auto emitted = shell_.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].label, std::optional<std::string>("main"));
}

TEST_F(Windows, ClosingTheMainWindowHidesItAndDeepLinksBringItBack) {
  lib::handle_window_event(app_, {shell::WindowEvent::Kind::close_requested, "main"});
  EXPECT_TRUE(shell_.has_window("main"));
  EXPECT_FALSE(shell_.is_visible("main"));

  // Only the exact link opens the window.
  for (const char* url : {"pelmar-corvalune://open?x=1", "pelmar-corvalune://settings"}) {
    lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false, {url}});
    shell_.drain();
    EXPECT_FALSE(shell_.is_visible("main")) << url;
  }
  lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false,
                               {"https://example.test", "pelmar-corvalune://open/", "pelmar-corvalune://open"}});
  shell_.drain();
  EXPECT_TRUE(shell_.is_visible("main"));
  EXPECT_TRUE(shell_.window("main").focused);

  // A panel's close request closes it.
  shell::WindowOptions panel;
  panel.label = "meeting-reminder";
  ASSERT_TRUE(shell_.create_window(panel));
  lib::handle_window_event(app_, {shell::WindowEvent::Kind::close_requested, "meeting-reminder"});
  EXPECT_FALSE(shell_.has_window("meeting-reminder"));
}

TEST_F(Windows, BlockedStartupNeverBringsTheWindowBack) {
  ASSERT_TRUE(shell_.hide_window("main"));
  gate_->block();
  lib::handle_app_event(app_, {shell::AppEvent::Kind::reopen, false, {}});
  lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false, {"pelmar-corvalune://open"}});
  shell_.drain();
  EXPECT_FALSE(shell_.is_visible("main"));
}

TEST_F(Windows, ExitEndsTheRecordingStillOpen) {
  {
    auto gate = store_->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(store_->append_live_utterance(*gate, {"m1", "microphone", "hello", std::nullopt, 0, 0, 500}));
  }
  const auto recording = *store_->recording_in_progress();
  lib::handle_app_event(app_, {shell::AppEvent::Kind::exit, false, {}});
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  auto db = open_plain(temp_ / "corvalune.db");
  EXPECT_EQ(query_int(db, "SELECT ended_at IS NOT NULL FROM sessions WHERE id = " + std::to_string(recording)), 1);
}

TEST_F(Windows, TrayMenuInEitherLanguageAndItsClicks) {
  ASSERT_TRUE(tray::build(app_));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& item : shell_.tray().items) out.push_back(item.separator ? "—" : item.text);
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Show Transcript", "—", "Preparing transcription…",
                                               "Listen to computer audio",
                                               "Tell everyone and get permission before recording.", "—",
                                               "Quit Corvalune"}));
  const auto listen = shell_.tray().items[3];
  EXPECT_TRUE(listen.checkable);
  EXPECT_FALSE(listen.enabled);

  auto state = app_.try_state<tray::TrayState>();
  state->set_update_item("Update Corvalune…");
  language_->set_preference(ui_language::UiLanguagePreference::chinese);
  ui_language::apply(app_);
  EXPECT_EQ(texts(), (std::vector<std::string>{"显示转写", "—", "正在准备转写…", "聆听电脑音频",
                                               "录音前，请告知所有人并征得同意。", "Update Corvalune…", "—",
                                               "退出 Corvalune"}));

  ASSERT_TRUE(shell_.hide_window("main"));
  tray::handle_menu_event(app_, tray::kUpdateItem);
  shell_.drain();
  EXPECT_TRUE(shell_.is_visible("main"));
  EXPECT_EQ(shell_.emitted().back().event, "corvalune://open-update");
  tray::handle_menu_event(app_, "corvalune-tray-unknown");
  EXPECT_EQ(shell_.exit_code(), std::nullopt);
  tray::handle_menu_event(app_, tray::kQuitItem);
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST(HostText, ChineseTableAndPatterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"Meeting detected", "检测到会议"},
      {"Me", "我"},
      {"Me: Ana", "我：Ana"},
      {"Preparing transcription · 42%", "正在准备转写 · 42%"},
      {"Preparing transcription · 4a%", "Preparing transcription · 4a%"},
      {"Preparing transcription · %", "正在准备转写 · %"},
      {"Update to Corvalune {version}…", "更新到 Corvalune {version}…"},
      {"Not in the table", "Not in the table"},
      {"meeting detected", "meeting detected"},
  };
  for (const auto& [english, chinese] : cases) {
    EXPECT_EQ(ui_language::localize_host_text(true, english), chinese) << english;
    EXPECT_EQ(ui_language::localize_host_text(false, english), english);
  }
}

TEST(HostText, ChineseSystemLanguageTags) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"zh_CN.UTF-8", true}, {"zh-Hant-TW", true}, {" ZH ", true},      {"zh@pinyin", true},
      {"en-CN", false},      {"en_US.UTF-8", false}, {"zhx", false}, {std::nullopt, false},
  };
  for (const auto& [tag, chinese] : cases) EXPECT_EQ(ui_language::is_chinese_tag(tag), chinese) << tag.value_or("none");
  EXPECT_EQ(ui_language::preference_from_setting("EN"), ui_language::UiLanguagePreference::system);
  EXPECT_EQ(ui_language::preference_from_setting(" zh-CN "), ui_language::UiLanguagePreference::chinese);
}

}  // namespace
}  // namespace corvalune::testing

namespace corvalune::testing {
namespace {

TEST(DetectedMeetingReminder, SitsTopRightOfThePointersMonitor) {
  const std::vector<shell::Monitor> monitors = {{0, 0, 1920, 1080, 1.0, true}, {1920, 0, 2560, 1440, 2.0, false}};
  // On the secondary monitor at scale 2: 1920 + 2560 − 832, and 64 below its top.
  EXPECT_EQ(lib::detected_meeting_reminder_position(monitors, std::pair(2000, 10), false), std::pair(3648, 64));
  // Below a visible meeting reminder: 176 logical pixels lower.
  EXPECT_EQ(lib::detected_meeting_reminder_position(monitors, std::pair(2000, 10), true), std::pair(3648, 64 + 352));
  // A pointer outside every monitor (or unknown) falls back to the primary one.
  EXPECT_EQ(lib::detected_meeting_reminder_position(monitors, std::pair(-5, -5), false), std::pair(1504, 32));
  EXPECT_EQ(lib::detected_meeting_reminder_position(monitors, std::nullopt, false), std::pair(1504, 32));
  // A monitor narrower than the panel: its left edge.
  EXPECT_EQ(lib::detected_meeting_reminder_position({{100, 0, 300, 600, 1.0, true}}, std::pair(150, 10), false),
            std::pair(100, 32));
  EXPECT_EQ(lib::detected_meeting_reminder_position({}, std::pair(0, 0), false), std::nullopt);
}

}  // namespace
}  // namespace corvalune::testing
