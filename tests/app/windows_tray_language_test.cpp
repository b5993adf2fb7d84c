// Window helpers, run events, the tray menu and the interface-language texts.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app_window/component.h"
#include "app_window/windows.h"
#include "detected_meetings/meeting_detection.h"
#include "lib/run_events.h"
#include "lib/tray_menu.h"
#include "support/module_view.h"
#include "tray/tray.h"
#include "updates/component.h"

namespace corvalune::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so a test sets up the window, gate and
// monitor state it needs itself and does not count on an earlier one.
class Windows : public AppFixture {};

// The encoding works on UTF-8 bytes, not characters: "é" is the two bytes C3 A9 and so becomes two
// escapes. A space becomes %20, not the "+" of form encoding.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"Team sync & plan", "Team%20sync%20%26%20plan"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(app_window::percent_encode(text), encoded) << text;
}

// A name may hold "://", "/" and Chinese characters, but a space or an empty name is refused. A
// refused call returns false and sends nothing.
TEST_F(Windows, EventsToTheMainWindowNeedAPlainName) {
  ASSERT_TRUE(app_window::emit_to_main_window(view_of<app_window::kWindowsModule>(app_),
                                              "corvalune://open-update", "null"));
  ASSERT_TRUE(app_window::emit_to_main_window(view_of<app_window::kWindowsModule>(app_), "会议/更新", "{}"));
  EXPECT_FALSE(
      app_window::emit_to_main_window(view_of<app_window::kWindowsModule>(app_), "open update", "null"));
  EXPECT_FALSE(app_window::emit_to_main_window(view_of<app_window::kWindowsModule>(app_), "", "null"));
  auto emitted = shell_.emitted();
  // Four calls but two events: the refused names left no trace. It is an ASSERT because the next
  // line indexes the list.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].label, std::optional<std::string>("main"));
}

TEST_F(Windows, ClosingTheMainWindowHidesItAndDeepLinksBringItBack) {
  // For the main window a close request only hides it. The rest of the test needs it to exist and
  // be hidden.
  app_window::handle_window_event(view_of<app_window::kWindowsModule>(app_),
                                  {shell::WindowEvent::Kind::close_requested, "main"});
  EXPECT_TRUE(shell_.has_window("main"));
  EXPECT_FALSE(shell_.is_visible("main"));

  // Only the exact link opens the window.
  for (const char* url : {"pelmar-corvalune://open?x=1", "pelmar-corvalune://settings"}) {
    lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false, {url}});
    // Drained before the check, so that a window shown by queued work would already be visible
    // here.
    shell_.drain();
    EXPECT_FALSE(shell_.is_visible("main")) << url;
  }
  // The exact link comes last, so an address of another scheme at the front must not end the
  // handling of the list.
  lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false,
                               {"https://example.test", "pelmar-corvalune://open/", "pelmar-corvalune://open"}});
  shell_.drain();
  EXPECT_TRUE(shell_.is_visible("main"));
  EXPECT_TRUE(shell_.window("main").focused);

  // A panel's close request closes it.
  shell::WindowOptions panel;
  // The same event kind as for the main window above; the label decides between hiding and
  // closing.
  panel.label = "meeting-reminder";
  ASSERT_TRUE(shell_.create_window(panel));
  app_window::handle_window_event(view_of<app_window::kWindowsModule>(app_),
                                  {shell::WindowEvent::Kind::close_requested, "meeting-reminder"});
  EXPECT_FALSE(shell_.has_window("meeting-reminder"));
}

TEST_F(Windows, BlockedStartupNeverBringsTheWindowBack) {
  // Hidden first, so that a visible window at the end could only come from one of the two events.
  ASSERT_TRUE(shell_.hide_window("main"));
  // With the gate blocked, even the exact link, which opens the window in the test above, must
  // have no effect.
  app_.gate.block();
  lib::handle_app_event(app_, {shell::AppEvent::Kind::reopen, false, {}});
  lib::handle_app_event(app_, {shell::AppEvent::Kind::opened_urls, false, {"pelmar-corvalune://open"}});
  shell_.drain();
  EXPECT_FALSE(shell_.is_visible("main"));
}

TEST_F(Windows, ExitEndsTheRecordingStillOpen) {
  {
    // The gate is held for this block only. Handling the exit writes the end of the recording, so
    // the gate is given back before that event.
    auto gate = store_->write_gate();
    ASSERT_TRUE(gate);
    // No recording is started explicitly: storing a live utterance is what leaves one in progress.
    ASSERT_TRUE(store_->append_live_utterance(*gate, {"m1", "microphone", "hello", std::nullopt, 0, 0, 500}));
  }
  // The id must be taken before the exit event, because afterwards recording_in_progress() is
  // empty and the row could not be found.
  const auto recording = *store_->recording_in_progress();
  lib::handle_app_event(app_, {shell::AppEvent::Kind::exit, false, {}});
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  // Read through a separate database handle, so the end time is shown to be in the stored row and
  // not just in the state of store_.
  auto db = open_plain(temp_ / "corvalune.db");
  EXPECT_EQ(query_int(db, "SELECT ended_at IS NOT NULL FROM sessions WHERE id = " + std::to_string(recording)), 1);
}

TEST_F(Windows, TrayMenuInEitherLanguageAndItsClicks) {
  auto built = tray::build(shell_, ui_language::is_chinese(app_.ui_language));
  ASSERT_TRUE(built);
  // The built tray is handed to app_.tray, through which the test later fetches its state to add
  // the update item.
  ASSERT_TRUE(app_.tray.set(*built));
  // Reads the shell's tray anew at each call, so the same helper shows the menu before and after
  // the language change. Separators come out as "—".
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& item : shell_.tray().items) out.push_back(item.separator ? "—" : item.text);
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"Show Transcript", "—", "Preparing transcription…",
                                               "Listen to computer audio",
                                               "Tell everyone and get permission before recording.", "—",
                                               "Quit Corvalune"}));
  // Index 3 counts the separator at index 1. While transcription is still being prepared the item
  // is already checkable but cannot be clicked.
  const auto listen = shell_.tray().items[3];
  EXPECT_TRUE(listen.checkable);
  EXPECT_FALSE(listen.enabled);

  auto state = app_.tray.get();
  // The first menu has no update entry; setting its text adds one before the last separator. The
  // text is shown as given, so it stays English in the Chinese menu below.
  state->set_update_item("Update Corvalune…");
  language_->set_preference(ui_language::UiLanguagePreference::chinese);
  // Changes the menu already in place; the tray is not built a second time.
  ui_language::apply(view_of<updates::kSurfacesModule>(app_).source());
  EXPECT_EQ(texts(), (std::vector<std::string>{"显示转写", "—", "正在准备转写…", "聆听电脑音频",
                                               "录音前，请告知所有人并征得同意。", "Update Corvalune…", "—",
                                               "退出 Corvalune"}));

  // Hidden again, so that the visible window below shows that the update click itself brings it
  // back before the event reaches the page.
  ASSERT_TRUE(shell_.hide_window("main"));
  lib::handle_tray_item(app_, tray::kUpdateItem);
  shell_.drain();
  EXPECT_TRUE(shell_.is_visible("main"));
  EXPECT_EQ(shell_.emitted().back().event, "corvalune://open-update");
  // An unknown item id must do nothing. The exit code is checked before the quit click, so the 0
  // at the end can only come from that click.
  lib::handle_tray_item(app_, "corvalune-tray-unknown");
  EXPECT_EQ(shell_.exit_code(), std::nullopt);
  lib::handle_tray_item(app_, tray::kQuitItem);
  EXPECT_EQ(shell_.exit_code(), 0);
}

// Lookup is by the exact English text, case included, so "meeting detected" is not found. A text
// that is not in the table comes back unchanged, as does a filled-in one such as "Preparing
// transcription · 4a%".
TEST(HostText, ChineseTableAndSentences) {
  const std::pair<const char*, const char*> cases[] = {
      {"Meeting detected", "检测到会议"},
      {"Me", "我"},
      {"Preparing transcription · 4a%", "Preparing transcription · 4a%"},
      {"Update to Corvalune {version}…", "更新到 Corvalune {version}…"},
      {"Not in the table", "Not in the table"},
      {"meeting detected", "meeting detected"},
  };
  for (const auto& [english, chinese] : cases) {
    EXPECT_EQ(ui_language::localize_host_text(true, english), chinese) << english;
    EXPECT_EQ(ui_language::localize_host_text(false, english), english);
  }
  // A sentence with values is translated by its template, its values put in after; English reads as sent.
  const std::pair<base::Sentence, const char*> sentences[] = {
      {base::sentence("Me: {0}", "Ana"), "我：Ana"},
      {base::sentence("Preparing transcription · {0}%", 42), "正在准备转写 · 42%"},
      {base::sentence("Me: {0}", "Preparing transcription · {0}%"), "我：Preparing transcription · {0}%"},
      {base::sentence("Not in the table: {0}", 3), "Not in the table: 3"},
      {base::Sentence{"Meeting detected", {}}, "检测到会议"},
  };
  // Values go in once and are neither translated nor searched for placeholders: in "Me: {0}" the
  // value "Preparing transcription · {0}%" keeps its English words and its own "{0}". A template
  // missing from the table stays English but is still filled, giving "Not in the table: 3".
  for (const auto& [sentence, chinese] : sentences) {
    EXPECT_EQ(ui_language::localize_host_sentence(true, sentence), chinese) << sentence.key;
    EXPECT_EQ(ui_language::localize_host_sentence(false, sentence), sentence.text());
  }
}

// Only the language part counts, with case and outer spaces ignored. It ends at "_", "-" or "@",
// so "zh@pinyin" is Chinese while "zhx" is another language, and the region in "en-CN" does not
// make it Chinese.
TEST(HostText, ChineseSystemLanguageTags) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"zh_CN.UTF-8", true}, {"zh-Hant-TW", true}, {" ZH ", true},      {"zh@pinyin", true},
      {"en-CN", false},      {"en_US.UTF-8", false}, {"zhx", false}, {std::nullopt, false},
  };
  for (const auto& [tag, chinese] : cases) EXPECT_EQ(ui_language::is_chinese_tag(tag), chinese) << tag.value_or("none");
  EXPECT_EQ(ui_language::preference_from_setting("EN"), ui_language::UiLanguagePreference::system);
  EXPECT_EQ(ui_language::preference_from_setting(" zh-CN "), ui_language::UiLanguagePreference::chinese);
}

// The system language: LANGUAGE's first preference, else the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty.
TEST(UiLanguageTags, SystemLanguageFromTheEnvironment) {
  // A null pointer stands for a variable that is not set, "" for one set to nothing. Both must be
  // passed over in the same way.
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> tag;
  };
  // In the second row LANGUAGE is ":en", whose first preference is empty. The search does not go
  // on to "en" but leaves LANGUAGE, skips the empty LC_ALL and takes "de_DE.UTF-8" from
  // LC_MESSAGES.
  const Case cases[] = {
      {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", "zh_CN"},
      {":en", "", "de_DE.UTF-8", "fr_FR", "de_DE.UTF-8"},
      {"", "ja_JP", "de_DE", "fr_FR", "ja_JP"},
      {nullptr, nullptr, nullptr, "fr_FR", "fr_FR"},
      {nullptr, "", "", "", std::nullopt},
  };
  // Keeps the two cases apart: null becomes no value, "" a value that is empty.
  auto variable = [](const char* value) { return value ? base::Variable(value) : std::nullopt; };
  for (const auto& c : cases) {
    base::Environment environment;
    environment.set("LANGUAGE", variable(c.language));
    environment.set("LC_ALL", variable(c.lc_all));
    environment.set("LC_MESSAGES", variable(c.lc_messages));
    environment.set("LANG", variable(c.lang));
    EXPECT_EQ(ui_language::system_language_tag(environment), c.tag) << (c.language ? c.language : "(unset)");
  }
}

}  // namespace
}  // namespace corvalune::testing

namespace corvalune::testing {
namespace {

// The panel is 400 wide, 16 from the right edge and 32 from the top, times the monitor's scale. At
// scale 1 that gives x = 1920 − 416 = 1504 and y = 32; at scale 2 the offsets are 832 and 64. On
// the 300 wide monitor, 100 + 300 − 416 = −16 would lie left of its edge, so x stops at 100.
TEST(DetectedMeetingReminder, SitsTopRightOfThePointersMonitor) {
  const std::vector<shell::Monitor> monitors = {{0, 0, 1920, 1080, 1.0, true}, {1920, 0, 2560, 1440, 2.0, false}};
  // On the secondary monitor at scale 2: 1920 + 2560 − 832, and 64 below its top.
  EXPECT_EQ(app_window::detected_meeting_reminder_position(monitors, std::pair(2000, 10), std::nullopt),
            std::pair(3648, 64));
  // 8 logical pixels below the meeting reminder's real bottom edge, whatever its height: 108 points, or
  // 212 while a recording runs; a meeting reminder on another monitor does not count.
  const struct {
    // In physical pixels, as the shell reports them: 108 points at scale 2 are 216, and the gap of
    // 8 becomes 16, so y = 64 + 216 + 16 = 296. The third row lies on the primary monitor and
    // leaves y at 64.
    shell::WindowBounds meeting_reminder;
    int y;
  } below[] = {
      {{3648, 64, 800, 216}, 64 + 216 + 16},
      {{3648, 64, 800, 424}, 64 + 424 + 16},
      {{1504, 32, 400, 212}, 64},
  };
  for (const auto& c : below) {
    EXPECT_EQ(app_window::detected_meeting_reminder_position(monitors, std::pair(2000, 10), c.meeting_reminder),
              std::pair(3648, c.y))
        << c.meeting_reminder.height;
  }
  // A pointer outside every monitor (or unknown) falls back to the primary one.
  EXPECT_EQ(app_window::detected_meeting_reminder_position(monitors, std::pair(-5, -5), std::nullopt),
            std::pair(1504, 32));
  // The fallback monitor is also the one on which the meeting reminder is looked for, so here it
  // pushes the panel down to 32 + 212 + 8 = 252.
  EXPECT_EQ(app_window::detected_meeting_reminder_position(monitors, std::nullopt, shell::WindowBounds{1504, 32, 400, 212}),
            std::pair(1504, 32 + 212 + 8));
  // A monitor narrower than the panel: its left edge.
  EXPECT_EQ(app_window::detected_meeting_reminder_position({{100, 0, 300, 600, 1.0, true}},
                                                           std::pair(150, 10), std::nullopt),
            std::pair(100, 32));
  // Without monitors there is no position at all, rather than a made-up corner.
  EXPECT_EQ(app_window::detected_meeting_reminder_position({}, std::pair(0, 0), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvalune::testing

namespace corvalune::testing {
namespace {

// A detection from the native app, with no meeting key. The title and call id hold spaces and an
// "&", which the page address must escape and the JSON payload must leave as they are.
detected_meetings::MeetingDetection native_zoom() {
  detected_meetings::MeetingDetection detection;
  detection.page_title = "Weekly sync & plan";
  detection.platform = detected_meetings::MeetingPlatform::zoom;
  detection.participant_count = 4;
  detection.call_instance_id = "call 7";
  detection.app_version = "6.1";
  detection.auto_start = true;
  return detection;
}

TEST(DetectedMeetingReminder, PayloadAndPageQuery) {
  auto browser = native_zoom();
  // app_version is still "6.1" from native_zoom(), so the null in the payload shows that it is
  // dropped for a browser page, not merely absent.
  browser.meeting_key = "abc-defg-hij";
  browser.platform = detected_meetings::MeetingPlatform::unknown;
  browser.participant_count.reset();
  browser.auto_start = false;
  // A browser page is a Meet page whatever platform was guessed, and carries no app version.
  EXPECT_EQ(app_window::detected_meeting_payload(browser, std::nullopt),
            R"({"appVersion":null,"autoStart":false,"autoStartSeconds":20,"calendarMatched":false,)"
            R"("callInstanceId":"call 7","meetingKey":"abc-defg-hij","participantCount":null,)"
            R"("platform":"google-meet","platformLabel":"Google Meet","title":"Weekly sync & plan"})");

  auto native = native_zoom();
  // With the page's own title gone, the title passed in is used, and passing one is what sets
  // calendarMatched.
  native.page_title.clear();
  EXPECT_EQ(app_window::detected_meeting_payload(native, std::string("Board review")),
            R"({"appVersion":"6.1","autoStart":true,"autoStartSeconds":20,"calendarMatched":true,)"
            R"("callInstanceId":"call 7","meetingKey":null,"participantCount":4,)"
            R"("platform":"zoom","platformLabel":"Zoom","title":"Board review"})");
  // With neither title the field is JSON null, not an empty string.
  EXPECT_EQ(
      app_window::detected_meeting_payload(native, std::nullopt).find(R"("title":null)") != std::string::npos,
      true);

  // The address carries the same content for the page's first load, without the meeting key and
  // app version. The last argument chooses the page language, here zh-CN.
  EXPECT_EQ(
      app_window::detected_meeting_page(native_zoom(), std::nullopt, true),
      "detected-meeting.html?call=call%207&title=Weekly%20sync%20%26%20plan&platform=zoom&platformLabel=Zoom"
      "&count=4&calendarMatched=false&autoStart=true&autoStartSeconds=20&lang=zh-CN");
}

TEST_F(Windows, DetectedMeetingReminderOpensOnceThenUpdatesInPlace) {
  // A single monitor at scale 1 with the pointer on it, so the panel lands at 1920 − 416 = 1504,
  // 32.
  shell_.set_monitors({{0, 0, 1920, 1080, 1.0, true}}, std::pair(100, 100));
  app_window::show_detected_meeting_reminder(view_of<app_window::kWindowsModule>(app_), native_zoom());
  auto window = shell_.window(app_window::kDetectedMeetingReminder);
  EXPECT_TRUE(window.visible);
  // The panel must not take the keyboard focus from the window the user is working in.
  EXPECT_FALSE(window.focusable);
  EXPECT_TRUE(window.on_top);
  EXPECT_TRUE(window.all_workspaces);
  EXPECT_EQ(window.options.width, 400);
  EXPECT_EQ(window.options.height, 168);
  EXPECT_FALSE(window.options.decorations);
  EXPECT_EQ(window.options.title, "Meeting detected");
  EXPECT_EQ(window.position, std::pair(1504, 32));
  EXPECT_TRUE(shell_.emitted().empty());  // a new window reads its first content from its address

  // Only the count differs. As nothing was emitted for the first call, the single event below
  // belongs to this one, and it goes to the panel alone.
  auto second = native_zoom();
  second.participant_count = 5;
  app_window::show_detected_meeting_reminder(view_of<app_window::kWindowsModule>(app_), second);
  auto emitted = shell_.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "detected-meeting");
  EXPECT_EQ(emitted[0].label, std::optional<std::string>("detected-meeting-reminder"));
  EXPECT_NE(emitted[0].payload.find(R"("participantCount":5)"), std::string::npos);
}

TEST(RecordingStopReminder, PlacedBelowTheOtherPanelsOfItsMonitor) {
  const std::vector<shell::Monitor> monitors = {{0, 0, 1920, 1080, 1.0, true}, {1920, 0, 2560, 1440, 2.0, false}};
  // The panel's own bounds choose the monitor; its present spot (10, 10) does not affect the
  // result. Below a panel at y = 900 it would start at 900 + 168 + 8 = 1076, almost off the
  // screen, so y stops at 1080 − 132 = 948.
  const shell::WindowBounds on_primary{10, 10, 400, 132};
  // Alone: top right of its monitor.
  EXPECT_EQ(app_window::recording_stop_reminder_position(monitors, on_primary, {}), std::pair(1504, 32));
  // Below a visible panel on the same monitor; a panel on the other monitor does not count.
  EXPECT_EQ(app_window::recording_stop_reminder_position(monitors, on_primary,
                                                         {{1504, 32, 400, 168}, {3000, 500, 800, 336}}),
            std::pair(1504, 32 + 168 + 8));
  // Never lower than 132 above the bottom.
  EXPECT_EQ(app_window::recording_stop_reminder_position(monitors, on_primary, {{1504, 900, 400, 168}}),
            std::pair(1504, 1080 - 132));
  // On the scaled monitor the offsets scale too.
  EXPECT_EQ(app_window::recording_stop_reminder_position(monitors, {2000, 10, 800, 264}, {}),
            std::pair(1920 + 2560 - 832, 64));
  EXPECT_EQ(app_window::recording_stop_reminder_position({}, on_primary, {}), std::nullopt);
}

TEST_F(Windows, StopReminderMovesOnlyWhenVisible) {
  // With no pointer position the detected-meeting panel falls back to the primary monitor, at
  // 1504, 32.
  shell_.set_monitors({{0, 0, 1920, 1080, 1.0, true}}, std::nullopt);
  shell::WindowOptions stop;
  stop.label = "recording-stop-reminder";
  stop.visible = false;
  stop.width = 400;
  stop.height = 132;
  ASSERT_TRUE(shell_.create_window(stop));
  app_window::reposition_recording_stop_reminder(view_of<app_window::kWindowsModule>(app_));
  // Still without a position: a hidden reminder is left where it is.
  EXPECT_EQ(shell_.window("recording-stop-reminder").position, std::nullopt);

  ASSERT_TRUE(shell_.show_window("recording-stop-reminder"));
  app_window::show_detected_meeting_reminder(view_of<app_window::kWindowsModule>(app_),
                                             native_zoom());  // repositions the stop reminder below it
  EXPECT_EQ(shell_.window("recording-stop-reminder").position, std::pair(1504, 32 + 168 + 8));
}

}  // namespace
}  // namespace corvalune::testing
