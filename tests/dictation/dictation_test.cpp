// Dictation through its real doors, without a display (these tests run with DISPLAY unset): the ten
// commands through the command guard and the dispatcher, the capture service's dictation events through
// the event dispatcher, and the window-event hook. What goes to the capture service is recorded.

#include "dictation/dictation.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "base/clock.h"
#include "dictation/component.h"
#include "dictation/texts.h"
#include "lib/component.h"
#include "lib/run_events.h"
#include "sidecar/component.h"
#include "sidecar/dispatch.h"
#include "sidecar/state.h"
#include "store/settings.h"
#include "support/failure_text.h"
#include "support/module_view.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
// The token most composer tests use. It has 36 characters, all letters, digits and hyphens, so it
// passes the token check.
constexpr const char* kToken = "0b9d7c1e-5f4a-4e36-9a2b-6c8d0e1f2a3b";

// Tests push from two sides: call() plays the page issuing commands, event() plays the capture
// service answering. Results are read from sent_, from the events the shell recorded and from the
// session itself.
class DictationTest : public AppFixture {
 protected:
  // The order matters: DISPLAY goes before the application is built, and send is replaced before
  // any command can run, so no test needs a real capture service.
  void SetUp() override {
    ::unsetenv("DISPLAY");  // these tests are about the desktop without keyboard access
    AppFixture::SetUp();
    // Its view as the application builds it: the capture service's dictation events reach it.
    auto view = lib::ModuleLine<dictation::kModule>::view(app_);
    ASSERT_TRUE(view) << view.error();
    // Borrowed, not owned: it points into the module's own view, so hooks replaced here are the
    // ones the installed commands use.
    dictation_ = &(*view)->services;
    // A refused command returns before it is recorded, so sent() lists only what was accepted. The
    // lock is needed because the auto-stop can send while the test body is polling.
    dictation_->send = [this](const nlohmann::json& command) -> Result<void> {
      if (refuse_sends_) return fail(uncoded, "The capture service is not running.");
      std::lock_guard lock(sent_mutex_);
      sent_.push_back(command);
      return ok();
    };
    // Reads identified_ at each call, so a test can change the guess between events. While it is
    // empty nothing is learned.
    dictation_->identify_language = [this](std::string_view) { return identified_; };
    ASSERT_TRUE(lib::ModuleLine<dictation::kModule>::install(*app_.dispatcher, app_));
  }
  void TearDown() override {
    // Stopped before the base fixture is torn down and while the members that the send hook
    // captures still exist.
    dictation_->dictation.get()->stop();
    AppFixture::TearDown();
  }

  // Returns a copy of the names made under the lock, so it can be polled while a command is being
  // recorded. A command without a name shows as an empty string.
  std::vector<std::string> sent() {
    std::lock_guard lock(sent_mutex_);
    std::vector<std::string> names;
    for (const Json& command : sent_) names.push_back(command.value("command", ""));
    return names;
  }
  // Gives a JSON null when nothing was sent. Calling value() on that null throws, so a caller must
  // first have started something.
  Json last_sent() {
    std::lock_guard lock(sent_mutex_);
    return sent_.empty() ? Json() : sent_.back();
  }
  void clear_sent() {
    std::lock_guard lock(sent_mutex_);
    sent_.clear();
  }
  // One capture-service event through the event dispatcher, as the reader hands it over.
  void event(const std::string& state, std::optional<std::string> text = std::nullopt) {
    // Leaving the text out and passing an empty one are different inputs: without text the line
    // has no "text" key at all.
    Json line{{"event", "dictation"}, {"state", state}};
    if (text) line["text"] = *text;
    (void)sidecar::dispatch_event(capture_state_, view_of<sidecar::kServicesModule>(app_).capture, line);
  }
  // Collects the payloads for every window in order and drops the window label. Tests that care
  // about the label walk shell_.emitted() themselves.
  std::vector<Json> emitted(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : shell_.emitted()) {
      if (e.event == name) out.push_back(Json::parse(e.payload));
    }
    return out;
  }
  Json state() { return Json::parse(call("dictation_state").text); }
  dictation::Session::Kind session_kind() { return dictation_->dictation.get()->session()->kind; }

  dictation::Services* dictation_ = nullptr;
  // One capture state serves all events of a test, so whatever the event dispatcher keeps in it
  // carries from one event to the next.
  sidecar::CaptureState capture_state_;
  std::mutex sent_mutex_;
  std::vector<Json> sent_;
  bool refuse_sends_ = false;
  // The language code and the confidence that the replaced identifier reports.
  std::optional<std::pair<std::string, double>> identified_;
};

TEST_F(DictationTest, WithoutADisplayEveryCommandThatNeedsTheKeyboardAnswersItsUnavailableText) {
  // Compared as raw text, so the order of the keys is checked along with the values.
  EXPECT_EQ(call("dictation_state").text,
            R"({"enabled":false,"accessibility":false,"input_monitoring":false,"hotkey":"right-option",)"
            R"("hotkey_choices":["right-option","right-command","right-control","right-shift"],)"
            R"("asked":false,"watching":false})");
  // The switch is tested before keyboard access: the same command answers with the accessibility
  // text further down, once dictation is enabled.
  EXPECT_EQ(call("start_dictation").text, dictation::kSwitchedOff);

  const Json enabled = Json::parse(call("set_dictation_enabled", R"({"enabled":true})").text);
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["watching"], false);  // the watch could not start, and that is all the page learns
  // Starting the watch directly reveals the error that the command above leaves out of its answer.
  EXPECT_EQ(testing::failure_text(dictation::start_hotkey_watch(*dictation_)),
            std::string(dictation::kNeedsInputMonitoring));

  const auto start = call("start_dictation");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.text, dictation::kNeedsAccessibility);
  // The default pane and a named one fail alike, with the same sentence built from the two texts.
  for (const char* pane : {"{}", R"({"pane":"input-monitoring"})"}) {
    const auto opened = call("open_dictation_accessibility_settings", pane);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.text,
              base::sentence(dictation::kPrivacySettingsFailed, dictation::kNoPrivacyPane).text());
  }
  // The request is remembered as asked even though access cannot be granted here, and no settings
  // address is opened.
  const Json asked = Json::parse(call("request_dictation_accessibility").text);
  EXPECT_EQ(asked["asked"], true);
  EXPECT_EQ(asked["watching"], false);
  EXPECT_TRUE(shell_.opened_urls().empty());
  // Covers the refused start above: it must neither reach the capture service nor leave a session
  // that would block the next one.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);

  // Composer dictation types nothing outside the application: it needs neither the switch nor a display.
  ASSERT_TRUE(call("set_dictation_enabled", R"({"enabled":false})").ok);
  EXPECT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  EXPECT_EQ(sent(), std::vector<std::string>{"dictate_start"});
}

TEST_F(DictationTest, AnUnavailableStoreReadsAsTheDefaultsAndRefusesSettingsWrites) {
  // A second application whose store failed to open.
  lib::Services broken;
  broken.shell.set(&shell_);
  // The handle exists but carries the error it failed with. Reads fall back to defaults, while
  // writes put that error into their answer.
  broken.store.set(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed("disk I/O error")));
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  // The commands are installed on a dispatcher of their own, and the handler is made only after it
  // is in place, so these calls never touch the fixture's application.
  ASSERT_TRUE(lib::ModuleLine<dictation::kModule>::install(*dispatcher, broken));
  broken.dispatcher = dispatcher;
  auto handler = lib::make_command_handler(broken);
  auto call_broken = [&](const std::string& name, const std::string& args) {
    return lib::testing::one_answer(handler, name, "main", args);
  };
  const Json state = Json::parse(call_broken("dictation_state", "{}").text);
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["hotkey"], "right-option");
  EXPECT_EQ(state["asked"], false);
  EXPECT_EQ(state["accessibility"], false);
  EXPECT_EQ(state["watching"], false);
  EXPECT_EQ(call_broken("set_dictation_enabled", R"({"enabled":true})").text,
            "Transcript storage is unavailable: disk I/O error");
  EXPECT_EQ(call_broken("set_dictation_hotkey", R"({"hotkey":"right-shift"})").text,
            "Transcript storage is unavailable: disk I/O error");
  EXPECT_TRUE(call_broken("request_dictation_accessibility", "{}").ok);  // the failed write is ignored
  // TearDown stops only the fixture's dictation, so this second one has to be stopped here.
  lib::ModuleLine<dictation::kModule>::view(broken).value()->dictation.get()->stop();
}

TEST_F(DictationTest, HotkeysAreExactNamesAndUnknownStoredValuesReadAsTheDefault) {
  // Names match exactly, including case, and the refusal repeats the name as it was given.
  EXPECT_EQ(call("set_dictation_hotkey", R"({"hotkey":"fn"})").text, "fn cannot be used to dictate.");
  EXPECT_EQ(call("set_dictation_hotkey", R"({"hotkey":"Right-Option"})").text,
            "Right-Option cannot be used to dictate.");
  EXPECT_EQ(Json::parse(call("set_dictation_hotkey", R"({"hotkey":"right-shift"})").text)["hotkey"], "right-shift");
  // Read from the store, because the command's answer alone would not prove that the choice was
  // saved.
  EXPECT_EQ(*store::load_setting(*store_, dictation::kHotkeySetting), "right-shift");
  // The Fn key sends no X event: it is neither offered nor taken, and an earlier choice of it reads as the default.
  EXPECT_EQ(call("set_dictation_hotkey", R"({"hotkey":"function"})").text, "function cannot be used to dictate.");
  for (const char* stored : {"fn", "function"}) {
    // Written straight to the store, since the command would refuse these values. Reading must
    // cope with them on its own.
    ASSERT_TRUE(store::save_setting(*store_, dictation::kHotkeySetting, stored));
    EXPECT_EQ(state()["hotkey"], "right-option") << stored;
  }
  ASSERT_TRUE(store::save_setting(*store_, dictation::kEnabledSetting, "On"));
  EXPECT_EQ(state()["enabled"], false);  // only exactly "on"
}

TEST_F(DictationTest, ComposerTokensAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string token;
    bool accepted;
  };
  // Accepted are 8 to 80 characters of ASCII letters, digits and hyphens. Lengths 7 and 81 test
  // just outside the range, 8 and 80 its ends. The tokens with a slash, an underscore or an
  // accented letter are long enough, so only that character refuses them.
  const std::vector<Case> cases = {
      {std::string(7, 'a'), false}, {std::string(81, 'a'), false}, {"abcd/efgh", false},
      {"abcd_efgh", false},         {"abcdéfgh", false},           {std::string(8, 'a'), true},
      {std::string(80, 'Z'), true}, {"A-b-C-9-0", true},
  };
  for (const Case& c : cases) {
    // Without this the command recorded by an earlier accepted token would still be in the list
    // and break the exact comparisons.
    clear_sent();
    const auto answer = call("start_composer_dictation", Json{{"token", c.token}}.dump());
    EXPECT_EQ(answer.ok, c.accepted) << c.token << ": " << answer.text;
    if (!c.accepted) {
      EXPECT_EQ(answer.text, dictation::kInvalidRequest);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{"dictate_start"});
    event("cancelled");  // the service ends it; the next case starts from idle
    EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);
  }
}

TEST_F(DictationTest, OneSessionAtATimeAndAFailedSendLeavesNoSessionBehind) {
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  EXPECT_EQ(call("start_composer_dictation", Json{{"token", "another-token"}}.dump()).text,
            dictation::kAlreadyActive);
  // The refused second start sent nothing; the single command is from the first.
  EXPECT_EQ(sent().size(), 1u);
  // A final text ends the session just as a cancel does, so the next start is judged on its own
  // and not as a second one.
  event("ready", "Hello.");
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);

  refuse_sends_ = true;
  // The start takes the session before it sends, so a failed send has to give it back. Otherwise
  // the last start of this test would be answered as already active.
  EXPECT_EQ(call("start_composer_dictation", Json{{"token", kToken}}.dump()).text,
            "The capture service is not running.");
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);
  // stop and cancel pass the send error on and leave the session alone.
  EXPECT_EQ(call("stop_dictation").text, "The capture service is not running.");
  EXPECT_EQ(call("cancel_dictation").text, "The capture service is not running.");
  refuse_sends_ = false;
  EXPECT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
}

TEST_F(DictationTest, TheLanguageIsTheLearnedOneOrTheInterfacesAndOnlyConfidentGuessesAreLearned) {
  // Starts a dictation, reads the language sent with it, then cancels. Without the cancel the next
  // start would be refused, and since it carries no text nothing is learned from it.
  auto start_language = [&] {
    EXPECT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
    const std::string language = last_sent().value("language", "");
    event("cancelled");
    return language;
  };
  EXPECT_EQ(start_language(), "en");
  // An unknown code, upper case, three letters and an empty value all count as nothing learned, so
  // the interface language is used.
  for (const char* ignored : {"xx", "EN", "eng", ""}) {
    ASSERT_TRUE(store::save_setting(*store_, dictation::kLanguageSetting, ignored));
    EXPECT_EQ(start_language(), "en") << ignored;
  }
  // The store still holds the unusable empty value, so the change of interface language shows
  // directly in the next start.
  language_->set_system_is_chinese(true);
  EXPECT_EQ(start_language(), "zh");

  // Learning happens on a composer's final text too; 0.9 is not enough, 0.95 is, other languages never.
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  // Set after the start and before the final text, because the guess is asked for when the text
  // arrives. At 0.9 the French guess is dropped and the language stays zh.
  identified_ = std::make_pair("fr", 0.9);
  event("ready", "Bonjour à tous.");
  EXPECT_EQ(start_language(), "zh");
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  // Confidence alone is not enough: 0.99 for an unsupported language leaves the setting untouched.
  identified_ = std::make_pair("sv", 0.99);
  event("ready", "Hej allihopa.");
  EXPECT_EQ(start_language(), "zh");
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  identified_ = std::make_pair("fr", 0.95);
  event("ready", "Bonjour à tous.");
  EXPECT_EQ(start_language(), "fr");
}

TEST_F(DictationTest, TheShippedIdentifierLearnsConfidentTextOfTheSixteenLanguages) {
  // An empty hook makes the code use its own identifier in place of the fixture's fixed answer.
  dictation_->identify_language = nullptr;  // CLD2
  struct Case {
    const char* text;
    const char* learned;  // the stored language afterwards
  };
  // The order of the cases matters, because a text that teaches nothing must leave the value of
  // the case before it: after the Chinese text, the last two both expect zh.
  const std::vector<Case> cases = {
      {"Bonjour à tous, je voudrais que nous parlions du budget de la semaine prochaine avant la réunion.", "fr"},
      {"我们下周需要讨论预算，请在会议之前把所有的数字准备好并发给大家。", "zh"},
      // Swedish is not one of the sixteen: the last learned language stays.
      {"Hej allihopa, vi behöver prata om budgeten för nästa vecka innan mötet börjar i eftermiddag.", "zh"},
      {"ok", "zh"},  // too short to be sure
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
    event("ready", c.text);
    // A failed read is folded into "no value", so it shows up as a mismatch with the expected
    // language.
    EXPECT_EQ(store::load_setting(*store_, dictation::kLanguageSetting).value_or(std::nullopt),
              std::optional<std::string>(c.learned))
        << c.text;
  }
}

TEST_F(DictationTest, ComposerEventsGoBackWithTheTokenAndNeverShowThePanel) {
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  // Four service events must give exactly four composer events, the final text included.
  event("listening");
  event("preview", "Hel");
  event("decoding");
  // The flag is set by the decoding event and must be clear again after the final text, which the
  // last line of the test checks.
  EXPECT_TRUE(dictation_->dictation.get()->decoding);
  event("ready", "Hello there.");
  // Drained before looking, so that a panel still waiting to be opened would be noticed.
  shell_.drain();
  EXPECT_FALSE(shell_.has_window(dictation::kPanelLabel));
  EXPECT_TRUE(emitted(dictation::kDictationEvent).empty());
  EXPECT_TRUE(emitted(dictation::kPreviewEvent).empty());
  const auto composer = emitted(dictation::kComposerEvent);
  ASSERT_EQ(composer.size(), 4u);
  // Both sides are parsed and dumped again, which sorts their keys, so only the content counts. A
  // listening event without text reaches the composer with an empty string, not null.
  EXPECT_EQ(
      composer[0].dump(),
      Json::parse(R"({"state":"listening","text":"","token":")" + std::string(kToken) + R"("})").dump());
  EXPECT_EQ(composer[3]["state"], "ready");
  EXPECT_EQ(composer[3]["text"], "Hello there.");
  // Composer events are addressed to the main window alone; a missing label would fail here too.
  for (const auto& e : shell_.emitted()) {
    if (e.event == dictation::kComposerEvent) {
      EXPECT_EQ(e.label, std::optional<std::string>("main"));
    }
  }
  EXPECT_FALSE(dictation_->dictation.get()->decoding);
}

TEST_F(DictationTest, FinishingAComposerDictationActsOnlyForItsOwnToken) {
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  clear_sent();
  // A foreign token is answered with success and null, even with cancel set, so a composer that no
  // longer owns the session cannot end someone else's.
  const auto other = call("finish_composer_dictation", R"({"token":"not-the-owner","cancel":true})");
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.text, "null");
  EXPECT_TRUE(sent().empty());
  // The stop does not end the session. It lasts until the service reports the outcome, so the same
  // token still owns it in the steps below.
  EXPECT_TRUE(call("finish_composer_dictation", Json{{"token", kToken}, {"cancel", false}}.dump()).ok);
  EXPECT_EQ(sent(), std::vector<std::string>{"dictate_stop"});
  event("decoding");
  clear_sent();
  // The decode is under way: a stop would change nothing, a cancel still goes.
  EXPECT_TRUE(call("finish_composer_dictation", Json{{"token", kToken}, {"cancel", false}}.dump()).ok);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(call("finish_composer_dictation", Json{{"token", kToken}, {"cancel", true}}.dump()).ok);
  EXPECT_EQ(sent(), std::vector<std::string>{"dictate_cancel"});
}

TEST_F(DictationTest, AForgottenComposerDictationIsStoppedAfterTwoMinutesOnTheTestClock) {
  // Installed before the start so that the two minutes are counted on this clock and the test need
  // not wait for them.
  base::ManualClock clock(1'700'000'000'000);
  base::ScopedClockOverride installed(clock);
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  clear_sent();
  // 119 of the 120 seconds pass. The preview that follows must not restart the count: one second
  // later the stop is due.
  clock.advance(std::chrono::seconds(119));
  // Nothing yet: the auto-stop waits on the test clock, which has not reached two minutes.
  event("preview", "still talking");
  EXPECT_TRUE(sent().empty());
  clock.advance(std::chrono::seconds(1));
  // Polled, because the stop is sent by the waiting auto-stop and not by a call made here.
  EXPECT_TRUE(eventually([&] { return sent() == std::vector<std::string>{"dictate_stop"}; }));

  // A session that went on to decode, or that another token owns by then, is left alone.
  event("ready", "Done.");
  // No time passes between this start and the second composer's, so both auto-stops fall due
  // together at 120 seconds. A single stop afterwards shows that the first one noticed its session
  // was over.
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  event("decoding");
  event("ready", "Decoded.");
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", "a-second-composer"}}.dump()).ok);
  clear_sent();
  clock.advance(std::chrono::seconds(120));
  // The second composer's own auto-stop fires at the same moment; the first one's does not.
  EXPECT_TRUE(eventually([&] { return !sent().empty(); }));
  EXPECT_EQ(sent(), std::vector<std::string>{"dictate_stop"});
}

TEST_F(DictationTest, ACancelledDictationNeverTypesAndItsTailGoesOutUnderTheCancelledRoute) {
  auto dictation = dictation_->dictation.get();
  // Cancelled before decoding: idle at once, and a new dictation can start.
  ASSERT_TRUE(dictation->begin_session(dictation::Session::Kind::system));
  event("listening");
  event("cancelled");
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);

  // Cancelled while decoding: the session stays taken until the decode's end, which is never typed.
  ASSERT_TRUE(dictation->begin_session(dictation::Session::Kind::system));
  event("decoding");
  event("cancelled");
  // Holding the session as cancelled keeps a new dictation from receiving the late text of the old
  // decode.
  EXPECT_EQ(session_kind(), dictation::Session::Kind::cancelled);
  EXPECT_EQ(call("start_composer_dictation", Json{{"token", kToken}}.dump()).text, dictation::kAlreadyActive);
  // The late text frees the session and is still delivered, but as a composer event whose token is
  // the cancelled route, so no composer's own token matches it.
  event("ready", "Do not type this.");
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);
  const auto composer = emitted(dictation::kComposerEvent);
  ASSERT_EQ(composer.size(), 1u);
  EXPECT_EQ(composer[0]["token"], dictation::kCancelledSystemRoute);
  EXPECT_EQ(composer[0]["text"], "Do not type this.");
  // An "insertion" entry would mean that typing had been tried, so no dictation event may carry
  // one.
  for (const Json& payload : emitted(dictation::kDictationEvent)) EXPECT_FALSE(payload.contains("insertion"));
}

TEST_F(DictationTest, SystemEventsDriveThePanelAndAFailedInsertionIsReportedAsFailed) {
  // At a scale of 2.0 the screen measures 1280 by 800 logical pixels. It has to be set before the
  // listening event, which opens and places the panel.
  shell_.set_monitors({{0, 0, 2560, 1600, 2.0, true}}, std::nullopt);
  ASSERT_TRUE(dictation_->dictation.get()->begin_session(dictation::Session::Kind::system));
  event("listening");
  shell_.drain();
  ASSERT_TRUE(shell_.has_window(dictation::kPanelLabel));
  const auto panel = shell_.window(dictation::kPanelLabel);
  EXPECT_TRUE(panel.visible);
  // The panel must not take the keyboard focus, because a system dictation types into whichever
  // window has it.
  EXPECT_FALSE(panel.focusable);
  EXPECT_FALSE(panel.options.focused);
  EXPECT_TRUE(panel.options.transparent);
  EXPECT_EQ(panel.options.page, "dictation.html?lang=en");
  EXPECT_EQ(panel.options.title, "Dictation");
  // Centred, its bottom 96 logical pixels above the screen's: (1280 - 460) / 2 and 800 - 104 - 96, doubled.
  EXPECT_EQ(panel.position, (std::optional<std::pair<int, int>>{{820, 1200}}));
  // A preview without text is passed on as an empty string, while listening and decoding carry
  // null. The raw payloads compared below keep that difference visible.
  event("preview");
  event("decoding");
  std::vector<std::string> previews;
  for (const auto& e : shell_.emitted()) {
    if (e.event == dictation::kPreviewEvent) {
      EXPECT_EQ(e.label, std::optional<std::string>("dictation"));
      previews.push_back(e.payload);
    }
  }
  EXPECT_EQ(previews, (std::vector<std::string>{R"({"state":"listening","text":null})",
                                                R"({"state":"listening","text":""})",
                                                R"({"state":"decoding","text":null})"}));
  // No display: the text cannot even go on the clipboard.
  event("ready", "Typed nowhere.");
  shell_.drain();
  EXPECT_FALSE(shell_.is_visible(dictation::kPanelLabel));
  const auto events = emitted(dictation::kDictationEvent);
  ASSERT_FALSE(events.empty());
  // The service said ready, but the insertion failed, so the page is told "failed" with the reason
  // in place of the dictated text.
  EXPECT_EQ(events.back().dump(),
            Json::parse(R"({"state":"failed","text":"The desktop refused to write the clipboard."})").dump());
  // A ready without text only ends the session.
  ASSERT_TRUE(dictation_->dictation.get()->begin_session(dictation::Session::Kind::system));
  // With empty text no insertion is tried, so the missing display causes no failure and the event
  // carries the state alone.
  event("ready", "");
  EXPECT_EQ(emitted(dictation::kDictationEvent).back().dump(), R"({"state":"ready"})");
}

TEST_F(DictationTest, ARefusalIsShownInThePanelAndHiddenAfterFourSecondsOnTheTestClock) {
  base::ManualClock clock(1'700'000'000'000);
  base::ScopedClockOverride installed(clock);
  ASSERT_TRUE(dictation_->dictation.get()->begin_session(dictation::Session::Kind::system));
  // A refusal frees the session at once, while the panel stays up with the message, so a new
  // dictation need not wait for it to disappear.
  event("refused", "Dictation needs the microphone.");
  shell_.drain();
  EXPECT_TRUE(shell_.is_visible(dictation::kPanelLabel));
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);
  clock.advance(std::chrono::seconds(4));
  // The shell is drained on every try, since the hiding is queued at some point after the clock
  // has moved.
  EXPECT_TRUE(eventually([&] {
    shell_.drain();
    return !shell_.is_visible(dictation::kPanelLabel);
  }));
  // Without a message the panel hides at once.
  event("listening");
  // The clock is not moved this time, so the panel can only have been hidden by the event itself.
  event("refused");
  shell_.drain();
  EXPECT_FALSE(shell_.is_visible(dictation::kPanelLabel));
}

TEST_F(DictationTest, TheMainWindowLeavingCancelsAComposerDictationAndHidesInsteadOfClosing) {
  using Kind = shell::WindowEvent::Kind;
  // Losing focus without a session sends nothing, so ordinary window switching does not reach the
  // capture service.
  lib::on_window_event(app_, {Kind::unfocused, "main"});
  EXPECT_TRUE(sent().empty());  // nothing to cancel
  ASSERT_TRUE(call("start_composer_dictation", Json{{"token", kToken}}.dump()).ok);
  clear_sent();
  // Neither gaining focus nor the panel losing it counts as leaving; only the main window's own
  // departure cancels.
  lib::on_window_event(app_, {Kind::focused, "main"});
  lib::on_window_event(app_, {Kind::unfocused, "dictation"});
  EXPECT_TRUE(sent().empty());
  // The close request does two things: it sends one cancel and hides the window, which stays in
  // existence.
  lib::on_window_event(app_, {Kind::close_requested, "main"});
  EXPECT_EQ(sent(), std::vector<std::string>{"dictate_cancel"});
  EXPECT_TRUE(shell_.has_window("main"));
  EXPECT_FALSE(shell_.is_visible("main"));
  // The session ends when the service says so.
  EXPECT_EQ(session_kind(), dictation::Session::Kind::composer);
  // Sending the cancel left the composer session in place; this answer from the service is what
  // frees it.
  event("cancelled");
  EXPECT_EQ(session_kind(), dictation::Session::Kind::idle);
}

}  // namespace
}  // namespace corvalune::testing
