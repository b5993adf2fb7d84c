#include "calendar/manager.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "calendar/refresh_wake.h"
#include "calendar/test_times.h"

namespace corvalune::calendar {
namespace {

using testing_times::kMinute;
using testing_times::kNow;

CalendarMeeting meeting(std::string key, std::int64_t start, std::string title) {
  CalendarMeeting out;
  out.key = std::move(key);
  out.title = std::move(title);
  out.start_ms = start;
  out.end_ms = start + 30 * kMinute;
  out.join_url = "https://zoom.us/j/" + out.key;
  out.description = "Agenda https://zoom.us/j/" + out.key + " notes";
  out.participants = {{"Ada", "Accepted", std::string("Ada"), std::nullopt, false}};
  out.slot = kLocalSlot;
  out.join_available = true;
  return out;
}

// A manager over a scripted desktop calendar, on a manual clock with short slices.
struct Fixture {
  testing::TempDir data;
  base::ManualClock clock{kNow};
  base::ScopedClockOverride clock_override{clock};
  base::Guarded<std::expected<SlotFetchResult, FetchFailure>> reply{SlotFetchResult{}};
  std::atomic<int> reads{0};
  std::atomic<mac_calendar::Access> access{mac_calendar::Access::granted};
  base::Guarded<std::vector<std::pair<std::string, std::string>>> published;
  // What the followers were told after each check or publication: whether the page's state changed.
  base::Guarded<std::vector<bool>> told;
  base::Guarded<std::vector<store::LinkedMeeting>> attached;
  std::unique_ptr<CalendarManager> manager;

  static constexpr Timings kShortSlices{std::chrono::milliseconds(5), std::chrono::seconds(30),
                                        std::chrono::seconds(1)};

  explicit Fixture(bool consent = true, Timings timings = kShortSlices) {
    if (consent) {
      EXPECT_TRUE(mac_calendar::save_consent(data.path()));
    }
    Hooks hooks;
    hooks.publish = [this](std::string_view event, const std::string& payload) {
      published.with_locked([&](auto& list) { list.emplace_back(std::string(event), payload); });
    };
    hooks.published = [this](bool changed) { told.with_locked([&](auto& list) { list.push_back(changed); }); };
    hooks.local_service_present = [] { return true; };
    hooks.local_access = [this] { return access.load(); };
    hooks.read_local = [this](std::int64_t) {
      ++reads;
      return reply.with_locked([](auto& r) { return r; });
    };
    hooks.attach_to_recording = [this](const store::LinkedMeeting& linked,
                                       const std::string&) -> Result<bool> {
      attached.with_locked([&](auto& list) { list.push_back(linked); });
      return true;
    };
    manager = std::make_unique<CalendarManager>(data.path(), std::move(hooks), timings);
  }
  void script(std::vector<CalendarMeeting> events) {
    SlotFetchResult result;
    result.events = std::move(events);
    reply.with_locked([&](auto& r) { r = std::move(result); });
  }
  CalendarSnapshot snapshot() { return *manager->snapshot(); }
  // Waits until the local slot's loop finished a whole pass after now, so its next check time is set.
  void settle() {
    const auto passes = manager->loop_passes(kLocalSlot);
    EXPECT_TRUE(testing::eventually([&] { return manager->loop_passes(kLocalSlot) > passes + 1; }));
  }
  // Moves the clock to the next check and waits for what it should bring.
  template <class Predicate>
  bool next_check(Predicate done) {
    settle();
    clock.advance(std::chrono::seconds(30));
    return testing::eventually(done);
  }
  SlotPhase local_phase() { return snapshot().providers[kLocalSlot].phase; }
};

TEST(CalendarManager, RestoresFetchesAtOnceThenOnItsSchedule) {
  Fixture f;
  f.script({meeting("b", kNow + 10 * kMinute, "Later"), meeting("a", kNow - 5 * kMinute, "Now")});
  f.manager->start();
  f.manager->start();  // a second start does nothing
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 2; }));
  const CalendarSnapshot first = f.snapshot();
  EXPECT_EQ(first.upcoming[0].key, "a");
  EXPECT_EQ(first.providers[kLocalSlot].phase, SlotPhase::connected);
  EXPECT_EQ(first.status, kConnectedStatus);
  EXPECT_EQ(first.last_checked_ms, kNow);
  EXPECT_EQ(first.providers[0].phase, SlotPhase::unavailable);
  const int reads = f.reads.load();
  // Nothing more happens until the clock reaches the next check.
  f.settle();
  f.clock.advance(std::chrono::seconds(29));
  f.settle();
  EXPECT_EQ(f.reads.load(), reads);
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().last_checked_ms == kNow + 30'000; }));
  // Every change reached the main window as a whole snapshot.
  auto published = f.published.with_locked([](auto& list) { return list; });
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().first, kCalendarEvent);
  EXPECT_EQ(nlohmann::json::parse(published.back().second)["upcoming"].size(), 2u);
  f.manager->stop();
}

// A check publishes the snapshot only when the page would show something new: what the calendar holds, or
// a check time other than the one the page derives ("checked at 10:42", the minute of the time it was told
// plus the whole check intervals since). kNow begins a minute; checks are 30 s apart.
TEST(CalendarManager, ACheckPublishesOnlyWhatThePageWouldShowDifferently) {
  Fixture f;
  f.script({meeting("a", kNow + 180 * kMinute, "Standup")});
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().last_checked_ms == kNow; }));
  auto published = [&] { return f.published.with_locked([](auto& list) { return list; }); };
  struct Step {
    const char* what;
    const char* title;  // the meeting's title at this check
    std::chrono::seconds after;  // since the check before
    std::int64_t checked_at;
    bool publishes;
  };
  const Step steps[] = {
      {"on time, the same minute", "Standup", std::chrono::seconds(30), kNow + 30'000, false},
      {"on time into the next minute, which the page moves to itself", "Standup", std::chrono::seconds(30),
       kNow + 60'000, false},
      {"a meeting renamed", "Standup moved", std::chrono::seconds(40), kNow + 100'000, true},
      {"on time after a late one", "Standup moved", std::chrono::seconds(30), kNow + 130'000, false},
      {"late into a minute the page would not show yet", "Standup moved", std::chrono::seconds(55),
       kNow + 185'000, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    f.settle();
    const std::size_t before = published().size();
    const std::size_t told_before = f.told.with_locked([](auto& list) { return list.size(); });
    f.script({meeting("a", kNow + 180 * kMinute, step.title)});
    f.clock.advance(step.after);
    ASSERT_TRUE(testing::eventually([&] { return f.snapshot().last_checked_ms == step.checked_at; }));
    f.settle();  // the pass that checked has ended, its publication made or left out
    const auto after = published();
    ASSERT_EQ(after.size(), before + (step.publishes ? 1 : 0));
    // The followers hear of every check, and whether it changed anything (the reminder watch sleeps on
    // when it did not).
    const auto told = f.told.with_locked([](auto& list) { return list; });
    ASSERT_EQ(told.size(), told_before + 1);
    EXPECT_EQ(told.back(), step.publishes);
    if (step.publishes) {
      const auto shown = nlohmann::json::parse(after.back().second);
      EXPECT_EQ(shown["upcoming"][0]["title"], step.title);
      EXPECT_EQ(shown["last_checked_ms"], step.checked_at);
      EXPECT_EQ(shown["check_interval_ms"], 30'000);
    }
  }
  f.manager->stop();
}

TEST(CalendarManager, PassingFailureKeepsMeetingsAndLostAccessClearsThem) {
  Fixture f;
  f.script({meeting("a", kNow, "Standup")});
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 1; }));

  f.reply.with_locked([](auto& r) {
    r = std::unexpected(FetchFailure{Failure(uncoded, "the service did not answer"), {}});
  });
  ASSERT_TRUE(f.next_check([&] { return f.local_phase() == SlotPhase::failing; }));
  EXPECT_EQ(f.snapshot().status, "Calendar check failed: the service did not answer");
  EXPECT_EQ(f.snapshot().upcoming.size(), 1u);
  EXPECT_TRUE(f.snapshot().connected);

  f.reply.with_locked([](auto& r) {
    r = std::unexpected(FetchFailure{
        .failure = Failure(uncoded, std::string(mac_calendar::kAccessOff)), .retry_after = {}, .authorization_lost = true});
  });
  ASSERT_TRUE(f.next_check([&] { return f.local_phase() == SlotPhase::disconnected; }));
  EXPECT_EQ(f.snapshot().providers[kLocalSlot].status, mac_calendar::kAccessOff);
  EXPECT_TRUE(f.snapshot().upcoming.empty());
  // The choice is forgotten right after the state changed.
  EXPECT_TRUE(
      testing::eventually([&] { return !std::filesystem::exists(f.data / mac_calendar::kConsentFile); }));
  f.manager->stop();
}

TEST(CalendarManager, FirstStatusFollowsConsentAndAccess) {
  {
    Fixture f(false);
    f.manager->start();
    ASSERT_TRUE(testing::eventually([&] { return f.local_phase() == SlotPhase::disconnected; }));
    EXPECT_EQ(f.snapshot().providers[kLocalSlot].status, "Calendar on this computer is not connected.");
  }
  {
    Fixture f(false);
    std::ofstream(f.data / mac_calendar::kConsentFile) << R"({"version":2})";
    f.manager->start();
    ASSERT_TRUE(testing::eventually([&] { return f.local_phase() == SlotPhase::disconnected; }));
    EXPECT_EQ(f.snapshot().providers[kLocalSlot].status, "Calendar on this computer is not connected.");
  }
  {
    Fixture f;
    f.access = mac_calendar::Access::denied;
    f.manager->start();
    ASSERT_TRUE(testing::eventually([&] { return f.local_phase() == SlotPhase::disconnected; }));
    EXPECT_EQ(f.snapshot().providers[kLocalSlot].status, mac_calendar::kAccessOff);
    EXPECT_FALSE(std::filesystem::exists(f.data / mac_calendar::kConsentFile));
  }
}

TEST(CalendarManager, AccessRequestOutcomes) {
  Fixture f(false);
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.local_phase() == SlotPhase::disconnected; }));
  f.access = mac_calendar::Access::denied;
  f.manager->finish_access_request(0, f.manager->request_access(0));
  EXPECT_EQ(f.local_phase(), SlotPhase::blocked);
  EXPECT_EQ(f.snapshot().providers[kLocalSlot].status, mac_calendar::kAccessDenied);
  EXPECT_FALSE(std::filesystem::exists(f.data / mac_calendar::kConsentFile));
  // A stale attempt changes nothing.
  f.manager->slot_control(kLocalSlot).generation = 1;
  f.manager->finish_access_request(0, true);
  EXPECT_EQ(f.local_phase(), SlotPhase::blocked);
  // Access turned on while blocked: the refresh loop's check reconnects and reads at once.
  f.script({meeting("a", kNow, "Standup")});
  f.access = mac_calendar::Access::granted;
  f.settle();
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 1; }));
  EXPECT_TRUE(std::filesystem::exists(f.data / mac_calendar::kConsentFile));
  f.manager->stop();
}

// With the application's own schedule a refresh thread sleeps until its next check: what it waits for
// wakes it (a refresh asked for, a change the desktop calendar reported, a stop), with the clock still.
TEST(CalendarManager, ARestingSlotWakesForWhatItWaitsFor) {
  Fixture f(true, Timings{});
  f.script({meeting("a", kNow + 10 * kMinute, "Standup")});
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return f.manager->loop_passes(kLocalSlot) > 0; }));

  f.script({meeting("a", kNow + 10 * kMinute, "Standup"), meeting("b", kNow + 20 * kMinute, "Review")});
  f.manager->slot_control(kLocalSlot).request_refresh();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 2; }));

  f.script({meeting("b", kNow + 20 * kMinute, "Review")});
  mac_calendar::calendar_store_changed = true;
  refresh_wake().wake();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 1; }));

  // Stopping ends the sleep at once rather than at the next check.
  f.manager->stop();
}

TEST(CalendarManager, RecordingLinksTheMeetingThatIsOn) {
  Fixture f;
  f.script({meeting("started", kNow - 5 * kMinute, "Design review"),
            meeting("soon", kNow + 10 * kMinute, "Later")});
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 2; }));
  f.manager->listening_started();
  auto linked = f.manager->current_meeting();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->key, "started");
  EXPECT_EQ(linked->title, "Design review");
  EXPECT_EQ(linked->agenda, "Agenda notes");  // the join link never reaches the recording
  EXPECT_EQ(linked->participants, std::vector<std::string>{"Ada"});
  EXPECT_EQ(f.snapshot().recording, linked);
  EXPECT_EQ(f.attached.with_locked([](auto& list) { return list.size(); }), 1u);
  f.manager->recording_saved();
  EXPECT_FALSE(f.manager->current_meeting());
  EXPECT_FALSE(f.snapshot().recording);
  f.manager->stop();
}

TEST(CalendarManager, DetectedMeetingIsHandledOrSnoozed) {
  Fixture f;
  CalendarMeeting zoom = meeting("z", kNow, "Zoom call");
  zoom.identity_keys = {"join:zoom.us/j/z@1"};
  f.script({zoom});
  f.manager->start();
  ASSERT_TRUE(testing::eventually([&] { return f.snapshot().upcoming.size() == 1; }));
  f.manager->match_detected_meeting(std::nullopt, DetectedPlatform::zoom, true, kNow + 5 * kMinute);
  auto handled = f.manager->state().with_locked([](CalendarState& s) { return s.handled_keys; });
  EXPECT_EQ(handled.size(), 2u);
  EXPECT_EQ(f.manager->state().with_locked([](CalendarState& s) { return s.snoozed_until.at("z"); }),
            kNow + 5 * kMinute);
  f.manager->match_detected_meeting(std::nullopt, DetectedPlatform::zoom, false, 0);
  EXPECT_TRUE(
      f.manager->state().with_locked([](CalendarState& s) { return s.snoozed_until.empty(); }));
  f.manager->stop();
}

TEST(CalendarManager, NotificationPermissionPublishesOnlyChanges) {
  Fixture f(false);
  auto count = [&] { return f.published.with_locked([](auto& list) { return list.size(); }); };
  const auto before = count();
  f.manager->update_notification_permission(true, "denied");
  f.manager->update_notification_permission(true, "denied");
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(f.snapshot().notification_permission, "denied");
  EXPECT_TRUE(f.snapshot().notifications_blocked);
}

}  // namespace
}  // namespace corvalune::calendar

namespace corvalune::calendar {
namespace {

// Without a session bus (a server) the desktop calendar slot is unavailable and nothing fails.
TEST(CalendarManagerWithoutBus, LocalSlotIsUnavailable) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvalune-test-bus", 1);
  testing::TempDir data;
  CalendarManager manager(data.path(), Hooks{});
  manager.start();
  const CalendarSnapshot snapshot = *manager.snapshot();
  EXPECT_FALSE(snapshot.available);
  EXPECT_EQ(snapshot.providers[kLocalSlot].phase, SlotPhase::unavailable);
  EXPECT_EQ(snapshot.providers[kLocalSlot].status, slot_info(kLocalSlot).not_configured);
  manager.stop();
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace corvalune::calendar
