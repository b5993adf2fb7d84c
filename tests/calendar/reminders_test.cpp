/*
 * Checks when a meeting's reminder falls due, what each answer to it does, and how long answers
 * last across a restart. The first tests build a CalendarState by hand and pass a fixed time to
 * due_meeting and next_due_ms. due_meeting changes the state it is given, setting the pending
 * meeting, the handled keys, the snoozes and the status, so repeated calls on one state build on
 * each other. The Answers tests go through CalendarManager with scripted hooks and a manual clock.
 * There a reminder must first be taken with take_due, because an answer is accepted only for the
 * pending meeting's key.
 */
#include "calendar/reminders.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sentence.h"
#include "calendar/manager.h"
#include "calendar/reminder_marks.h"
#include "calendar/test_times.h"
#include "support/temp_dir.h"

namespace corvalune::calendar {
namespace {

using testing_times::kMinute;
using testing_times::kNow;

CalendarMeeting online(std::string key, std::int64_t start, std::optional<std::int64_t> end) {
  CalendarMeeting meeting;
  meeting.key = key;
  meeting.title = "Meeting " + key;
  meeting.start_ms = start;
  meeting.end_ms = end;
  meeting.identity_keys = {"id:" + key};
  meeting.join_url = "https://zoom.us/j/" + key;
  meeting.join_available = true;
  return meeting;
}

// Fills the merged list directly, without going through the slots or merge_duplicates. Tests add
// handled keys, snoozes or a linked meeting afterwards.
CalendarState connected_with(std::vector<CalendarMeeting> meetings) {
  CalendarState state = CalendarState::initial();
  state.connected = true;
  state.upcoming = std::move(meetings);
  return state;
}

// Local times in the status line and the panel are the machine's: the test pins the zone for its run.
struct ScopedUtc {
  // Empty when TZ was not set at all. That differs from an empty value, so the destructor then
  // removes the variable instead of setting it.
  std::optional<std::string> before;
  ScopedUtc() {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* zone = std::getenv("TZ")) before = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the old zone back and has the C library read it again, so tests that run later in this
  // process see the machine's own time.
  ~ScopedUtc() {
    if (before) {
      ::setenv("TZ", before->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
};

TEST(DueMeeting, StartWindowIsTheFirstFifteenMinutes) {
  struct Case {
    // Negative for a meeting that has not started: -1'000 means it begins in one second and is not
    // due yet. The upper limit is inclusive, so exactly 15 minutes is still due and one second
    // more is not.
    std::int64_t started_ago_ms;
    bool due;
  };
  for (const Case& c : {Case{14 * kMinute + 59'000, true}, Case{15 * kMinute, true},
                        Case{15 * kMinute + 1'000, false}, Case{0, true}, Case{-1'000, false}}) {
    SCOPED_TRACE(c.started_ago_ms);
    CalendarState state = connected_with({online("a", kNow - c.started_ago_ms, kNow + 30 * kMinute)});
    EXPECT_EQ(due_meeting(state, kNow).has_value(), c.due);
    // A chosen meeting also becomes the pending one, and without a choice nothing is left pending.
    EXPECT_EQ(state.pending.has_value(), c.due);
  }
}

TEST(DueMeeting, NothingIsDueWithoutACalendar) {
  CalendarState state = connected_with({online("a", kNow, kNow + kMinute)});
  // The meeting starts right now and would be due; only the missing connection holds it back.
  state.connected = false;
  EXPECT_FALSE(due_meeting(state, kNow));
}

TEST(DueMeeting, AMeetingAndItsCopiesAreRemindedOnce) {
  CalendarState state = connected_with({online("a", kNow - kMinute, kNow + kMinute)});
  ASSERT_TRUE(due_meeting(state, kNow));
  // Both the meeting's own key and its identity keys are marked. The second mark is what stops the
  // copy further down, whose own key "b" was never handled.
  EXPECT_TRUE(state.handled_keys.contains("a"));
  EXPECT_TRUE(state.handled_keys.contains("id:a"));
  EXPECT_FALSE(due_meeting(state, kNow + 1));
  // The same meeting from another calendar, under another key but sharing an identity key.
  CalendarMeeting copy = online("b", kNow - kMinute, kNow + kMinute);
  copy.identity_keys = {"id:a"};
  state.upcoming = {copy};
  EXPECT_FALSE(due_meeting(state, kNow + 2));
}

TEST(DueMeeting, TheRecordedMeetingIsNotReminded) {
  CalendarState state =
      connected_with({online("a", kNow - kMinute, kNow + kMinute), online("b", kNow, kNow + kMinute)});
  // Linked by key. The search must pass over this meeting and go on, since the recording of one
  // meeting does not silence the reminder for another.
  state.linked_meeting = store::LinkedMeeting{"a", "Meeting a", std::nullopt, {}};
  auto due = due_meeting(state, kNow);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->key, "b");
}

TEST(DueMeeting, ASnoozeThatRanOutRemindsOnceMorePastTheWindow) {
  CalendarState state = connected_with({online("a", kNow - 20 * kMinute, kNow + 10 * kMinute)});
  // Sets up a meeting already reminded of whose snooze ended a millisecond ago. It began 20
  // minutes ago, outside the start window, so only the snooze can bring it back.
  state.handled_keys["a"] = 0;
  state.snoozed_until["a"] = kNow - 1;
  ASSERT_TRUE(due_meeting(state, kNow));
  // The largest value marks the snooze as used up: the time never reaches it, so the meeting is
  // not chosen again through this entry.
  EXPECT_EQ(state.snoozed_until.at("a"), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(due_meeting(state, kNow + 1'000));
  // Still snoozed: waits.
  state.snoozed_until["a"] = kNow + kMinute;
  EXPECT_FALSE(due_meeting(state, kNow + 2'000));
}

TEST(DueMeeting, ASnoozeEndsWithItsMeeting) {
  // Two meetings whose snooze has run out: one ended a millisecond ago, the other has no known
  // end. Neither is reminded of again, and the snooze entry is removed, not marked as used up.
  for (std::optional<std::int64_t> end :
       {std::optional<std::int64_t>(kNow - 1), std::optional<std::int64_t>()}) {
    CalendarState state = connected_with({online("a", kNow - 20 * kMinute, end)});
    state.handled_keys["a"] = 0;
    state.snoozed_until["a"] = kNow - 1;
    EXPECT_FALSE(due_meeting(state, kNow));
    EXPECT_FALSE(state.snoozed_until.contains("a"));
  }
}

// The reminder watcher sleeps until next_due_ms: never past the moment due_meeting first chooses a meeting.
TEST(NextDue, IsTheFirstMomentAMeetingComesDue) {
  struct Case {
    const char* name;
    CalendarState state;
    std::optional<std::int64_t> next;
  };
  auto snoozed = connected_with({online("a", kNow - 20 * kMinute, kNow + 10 * kMinute)});
  snoozed.handled_keys["a"] = 0;
  snoozed.snoozed_until["a"] = kNow + 2 * kMinute;
  // Copied while the snooze still lies ahead, so the two cases differ only in the time the snooze
  // runs to.
  auto used_up = snoozed;
  used_up.snoozed_until["a"] = std::numeric_limits<std::int64_t>::max();
  auto recorded = connected_with({online("a", kNow + kMinute, kNow + 30 * kMinute)});
  // Uses the module's own conversion, so the recorded meeting carries the key by which next_due_ms
  // passes it over.
  recorded.linked_meeting = linked_meeting(recorded.upcoming.front());
  auto disconnected = connected_with({online("a", kNow + kMinute, std::nullopt)});
  disconnected.connected = false;
  const Case cases[] = {
      {"nothing listed", connected_with({}), std::nullopt},
      {"not connected", disconnected, std::nullopt},
      {"the earliest start", connected_with({online("b", kNow + 5 * kMinute, std::nullopt),
                                             online("a", kNow + kMinute, std::nullopt)}),
       kNow + kMinute},
      {"started within the window: now", connected_with({online("a", kNow - kMinute, std::nullopt)}), kNow},
      {"started before the window", connected_with({online("a", kNow - 16 * kMinute, std::nullopt)}), std::nullopt},
      {"a snooze running out", snoozed, kNow + 2 * kMinute},
      {"a snooze used up", used_up, std::nullopt},
      {"the recorded meeting", recorded, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_due_ms(c.state, kNow), c.next);
    // Every second of the next half hour: a meeting chosen at t was announced at or before t.
    CalendarState walked = c.state;
    for (std::int64_t t = kNow; t < kNow + 30 * kMinute; t += 1'000) {
      // Asked before due_meeting, which marks the meeting as handled when it chooses it; asked
      // afterwards, the answer would be about the changed state.
      const auto next = next_due_ms(walked, t);
      if (due_meeting(walked, t)) {
        ASSERT_TRUE(next.has_value());
        // A later time here would mean that the watcher sleeps past a reminder. An earlier one is
        // allowed, as it only wakes the watcher too soon.
        EXPECT_LE(*next, t);
        break;
      }
    }
  }
}

TEST(DueMeeting, StatusShowsTheLocalStartWithTwoDigits) {
  // Must be in place before due_meeting runs, because that call writes the local time into the
  // status text.
  const ScopedUtc utc;
  // 09:05 UTC on the test day.
  const std::int64_t start = kNow - kNow % 86'400'000 + 9 * 60 * kMinute + 5 * kMinute;
  // The start is the midnight before kNow plus nine hours and five minutes. Hour and minute both
  // have one digit, so the status shows whether zeros are put in front.
  CalendarState state = connected_with({online("a", start, start + kMinute)});
  ASSERT_TRUE(due_meeting(state, start + 1));
  EXPECT_EQ(state.status, "Online meeting at 09:05 · waiting for you");
  EXPECT_FALSE(state.prompt_in_app);
}

TEST(ReminderPayload, KeepsItsMemberOrderAndANullRecordingTitle) {
  // Compared as exact text, so the order of the members counts. Empty optional values are written
  // as null, not left out, and the title keeps its angle brackets.
  ReminderPayload payload{"k", "Plan <b>", "11:00", false, std::nullopt, std::nullopt};
  EXPECT_EQ(payload.to_json(),
            R"({"key":"k","title":"Plan <b>","when":"11:00","listening":false,"recordingTitle":null,"startMs":null})");
  payload.start_ms = 1'700'000'000'000;
  EXPECT_EQ(payload.to_json(),
            R"({"key":"k","title":"Plan <b>","when":"11:00","listening":false,"recordingTitle":null,"startMs":1700000000000})");
}

// The answers through the manager, with the browser and the capture service scripted.
struct Answers : ::testing::Test {
  testing::TempDir data;
  base::ManualClock clock{kNow};
  // Refers to the clock above, so it has to be declared after it; members are destroyed in reverse
  // order, and the override goes first.
  base::ScopedClockOverride clock_override{clock};
  std::vector<std::string> opened;
  Result<void> open_result = ok();
  Result<bool> listen_result = true;
  // A refusal with values, as the capture bridge makes its own; none when empty.
  base::Sentence listen_refusal;
  bool recording = false;
  int listens = 0;
  // Declared last and so destroyed first, while the directory, the clock and the values its hooks
  // read still exist.
  std::unique_ptr<CalendarManager> manager;

  void SetUp() override {
    // The hooks hold a pointer to the fixture and read its members when they are called, so a test
    // can still change open_result or recording after SetUp.
    Hooks hooks;
    hooks.publish = [](std::string_view, const std::string&) {};
    hooks.local_service_present = [] { return false; };
    hooks.open_link = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return open_result;
    };
    hooks.start_listening = [this]() -> Result<bool> {
      // Counted before the result is chosen, so refused attempts are included.
      ++listens;
      // A refusal with values takes precedence over listen_result.
      if (listen_refusal.has_values()) return fail(uncoded, listen_refusal);
      return listen_result;
    };
    hooks.is_recording = [this] { return recording; };
    manager = std::make_unique<CalendarManager>(data.path(), std::move(hooks));
    manager->state().with_locked([](CalendarState& state) {
      state.connected = true;
      state.upcoming = {online("a", kNow - kMinute, kNow + 30 * kMinute)};
    });
    // Makes "a" the pending reminder; without it each answer would end in kReminderGone. A fatal
    // failure here also keeps the test body from running.
    ASSERT_TRUE(manager->take_due(kNow));
  }
  // Returns a copy taken under the lock, so the checks do not hold the lock while the test calls
  // the manager again.
  CalendarState state() {
    return manager->state().with_locked([](CalendarState& s) { return s; });
  }
};

// A key that does not match is refused and the reminder stays. The right answer uses the reminder
// up, so a second answer with the same key gets the same error as a wrong one.
TEST_F(Answers, AnAnswerForAnotherOrAGoneReminderChangesNothing) {
  EXPECT_EQ(manager->dismiss_reminder("other", false, false).error().text(), kReminderGone);
  EXPECT_EQ(manager->accept_reminder("other", false).error().text(), kReminderGone);
  EXPECT_TRUE(state().pending);
  ASSERT_TRUE(manager->dismiss_reminder("a", false, false));
  EXPECT_EQ(manager->dismiss_reminder("a", true, false).error().text(), kReminderGone);
}

TEST_F(Answers, DismissSnoozeAndKeep) {
  struct Case {
    bool snooze, keep, recording;
    std::string status;
    bool snoozed, linked;
  };
  for (const Case& c :
       {Case{false, false, false, "Reminder dismissed · watching for other online meetings", false, false},
        Case{true, false, false, "Reminder snoozed for 2 minutes", true, false},
        Case{false, true, false, "Kept the current recording.", false, false},
        Case{false, true, true, "Recording Meeting a as one transcript.", false, true}}) {
    SCOPED_TRACE(c.status);
    // All cases share one manager, and each dismissal clears the pending reminder, so it is put
    // back here. The link, recording and snooze are cleared as well, or a case could pass on what
    // an earlier one left behind.
    manager->state().with_locked([](CalendarState& s) {
      s.pending = s.upcoming.front();
      s.linked_meeting.reset();
      s.recording.reset();
      s.snoozed_until.clear();
    });
    // Read by the is_recording hook during the dismissal. Keeping links the meeting only while
    // something records; otherwise the answer changes just the status.
    recording = c.recording;
    auto snapshot = manager->dismiss_reminder("a", c.snooze, c.keep);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const CalendarState now = state();
    EXPECT_FALSE(now.pending);
    EXPECT_EQ(now.status, c.status);
    EXPECT_EQ(now.snoozed_until.contains("a"), c.snoozed);
    if (c.snoozed) {
      // Exact equality works because the manual clock stands still at kNow.
      EXPECT_EQ(now.snoozed_until.at("a"), kNow + kSnoozeMs);
    }
    EXPECT_EQ(now.linked_meeting.has_value(), c.linked);
    EXPECT_EQ(now.recording.has_value(), c.linked);
    EXPECT_TRUE(now.handled_keys.contains("a"));
  }
}

TEST_F(Answers, AcceptOpensTheLinkAndWaitsForCapture) {
  auto snapshot = manager->accept_reminder("a", false);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(opened, std::vector<std::string>{"https://zoom.us/j/a"});
  EXPECT_EQ(listens, 1);
  const CalendarState now = state();
  EXPECT_FALSE(now.pending);
  // Remains set although the listening hook succeeded: the meeting is still waiting for
  // confirmation that capture runs.
  ASSERT_TRUE(now.scheduled);
  EXPECT_EQ(now.status, "Meeting opened · waiting for capture confirmation");
}

TEST_F(Answers, AFailedOpenPutsTheReminderBack) {
  open_result = fail(uncoded, std::string("no browser"));
  EXPECT_EQ(manager->accept_reminder("a", false).error().text(), "open meeting link: no browser");
  const CalendarState now = state();
  // The meeting is pending again, so the user can answer a second time. Listening is not attempted
  // when the link did not open.
  ASSERT_TRUE(now.pending);
  EXPECT_FALSE(now.scheduled);
  EXPECT_EQ(now.status, "Could not open meeting · open meeting link: no browser");
  EXPECT_EQ(listens, 0);
}

TEST_F(Answers, AnUnknownMeetingHostIsNotOpened) {
  // Changes the link in the pending meeting, the copy that accept_reminder opens. The host is
  // checked before the open_link hook runs, so no link is recorded.
  manager->state().with_locked(
      [](CalendarState& s) { s.pending->join_url = "https://evil.example/j/1"; });
  EXPECT_EQ(manager->accept_reminder("a", false).error().text(),
            "Google Calendar returned an unsafe meeting link.");
  EXPECT_TRUE(opened.empty());
}

// A refusal that carries values (a restart's attempt) goes inside the waiting line as its own sentence,
// so a page translates both.
TEST_F(Answers, AWaitForListeningCarriesTheRefusalsOwnSentence) {
  listen_refusal = base::sentence("Capture service stopped \u2014 restarting ({0}/{1})\u2026", 1, 3);
  // Accepting succeeds even though listening was refused, since the link has been opened; the
  // refusal only shows in the status.
  ASSERT_TRUE(manager->accept_reminder("a", false));
  const CalendarState now = state();
  EXPECT_EQ(now.status, "Meeting opened \u00b7 waiting to listen: Capture service stopped \u2014 restarting (1/3)\u2026");
  // The refusal is kept as a nested sentence with its own values 1 and 3, not as text already
  // filled in.
  EXPECT_EQ(now.status_sentence, base::sentence("Meeting opened \u00b7 waiting to listen: {0}", listen_refusal));
}

TEST_F(Answers, ListeningThatIsNotReadyIsRetriedUntilTheStartWindowPasses) {
  listen_result = fail(uncoded, std::string("Transcription is still loading."));
  ASSERT_TRUE(manager->accept_reminder("a", false));
  EXPECT_EQ(state().status, "Meeting opened · waiting to listen: Transcription is still loading.");
  // The retries are at most every five seconds.
  manager->retry_scheduled(kNow + 1'000);
  manager->retry_scheduled(kNow + 2'000);
  // One attempt comes from accepting and one from the retry after a second. The retry after two
  // seconds falls within five seconds of the last one and is left out.
  EXPECT_EQ(listens, 2);
  // 15 minutes and one millisecond after the start (a minute before now): given up.
  manager->retry_scheduled(kNow - kMinute + kReminderWindowMs + 1);
  const CalendarState now = state();
  EXPECT_FALSE(now.scheduled);
  EXPECT_EQ(now.status, kStartWindowPassed);
}

TEST_F(Answers, AnsweredRemindersOutliveARestartForADay) {
  // Snoozing leaves both a handled key and a snooze entry, so the comparisons below have something
  // to lose on each side.
  ASSERT_TRUE(manager->dismiss_reminder("a", true, false));
  const CalendarState saved = state();
  save_reminder_marks(data.path(), saved, kNow);
  // Loads the same file at two times: a minute after saving, when the marks are kept, and a
  // millisecond past their lifetime, when they are all dropped.
  for (const auto& [later, kept] :
       {std::pair{kNow + kMinute, true}, std::pair{kNow + kReminderMarksLifetimeMs + 1, false}}) {
    CalendarState restarted = CalendarState::initial();
    load_reminder_marks(data.path(), restarted, later);
    EXPECT_EQ(restarted.handled_keys == saved.handled_keys, kept);
    EXPECT_EQ(restarted.snoozed_until == saved.snoozed_until, kept);
    // Tells dropped marks from altered ones: past the lifetime the map must be empty, not just
    // different.
    EXPECT_EQ(restarted.handled_keys.empty(), !kept);
  }
  // A damaged file is passed over.
  std::ofstream(data.path() / "calendar-reminders.json") << R"({"saved_ms":)";
  // The file now ends in the middle of its JSON. Loading it must leave the fresh state without
  // marks.
  CalendarState restarted = CalendarState::initial();
  load_reminder_marks(data.path(), restarted, kNow);
  EXPECT_TRUE(restarted.handled_keys.empty());
}

}  // namespace
}  // namespace corvalune::calendar
