// The desktop's own calendar slot against the real calendar service, on a private session bus with a
// temporary home: fixture calendars are written through the calendar client library and read back
// through the product code. Nothing here touches the user's calendars.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/environment.h"
#include "calendar/commands.h"
#include "calendar/identity.h"
#include "calendar/manager.h"
#include "calendar_store/fixture_calendar.h"
#include "calendar_store/private_bus.h"
#include "command/call.h"
#include "platform/calendar_sources.h"
#include "platform/calendar_store.h"
#include "platform/opener.h"
#include "store/meeting_link.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wait.h"

namespace corvalune::calendar {
namespace {

using testing::eventually;
using testing::ical_date;
using testing::ical_utc;

constexpr std::int64_t kMinute = 60;
constexpr auto kServiceDeadline = std::chrono::seconds(60);

// The state each publication of the manager carried, in order.
class PublishedStates {
 public:
  void add(const std::string& payload) {
    states_.with_locked([&](auto& list) { list.push_back(nlohmann::json::parse(payload)); });
  }
  // The local slot's status line of each published state, each with the meetings it listed, a change per
  // line: what a failure shows of how the state got where it is.
  std::string local_history(std::size_t slot) {
    return states_.with_locked([&](auto& list) {
      std::string history, last;
      for (const nlohmann::json& state : list) {
        std::string line = state["providers"][slot].value("status", "") + " [";
        for (const auto& meeting : state.value("upcoming", nlohmann::json::array()))
          line += meeting.value("title", "") + ";";
        line += "]";
        if (line != last) history += "\n  " + line;
        last = line;
      }
      return history;
    });
  }
  // The first state that lists a meeting with this title.
  std::optional<nlohmann::json> first_listing(const std::string& title) {
    return states_.with_locked([&](auto& list) -> std::optional<nlohmann::json> {
      for (const nlohmann::json& state : list)
        for (const auto& meeting : state.value("upcoming", nlohmann::json::array()))
          if (meeting.value("title", "") == title) return state;
      return std::nullopt;
    });
  }

 private:
  base::Guarded<std::vector<nlohmann::json>> states_;
};

// One event of a calendar file: its UID, summary, times and any further properties.
std::string timed(const std::string& uid, const std::string& title, std::int64_t start, std::int64_t end,
                  const std::string& extra = "") {
  return "UID:" + uid + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + ical_utc(start) +
         "\r\nDTEND:" + ical_utc(end) + "\r\n" + extra;
}

// Every OpenCalendar call any monitor below has seen. GIO's worker thread counts here, handed the filter
// under GLib's own lock, which the thread sanitizer does not see: a count in a monitor's own memory,
// written by the test's thread before the worker's first count, would read as a race. This one is never
// written but atomically (it is zero before any thread starts), and each monitor counts from where it
// started.
std::atomic<int> opened_calendar_calls{0};

// Counts the calendars opened through the calendar factory, by anyone on the bus: a monitoring connection
// of its own sees every such call.
class OpenedCalendars {
 public:
  OpenedCalendars() : start_(opened_calendar_calls.load()) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, on_message, nullptr, nullptr);
    const gchar* rules[] = {
        "type='method_call',interface='org.gnome.evolution.dataserver.CalendarFactory',member='OpenCalendar'",
        nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!reply) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~OpenedCalendars() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  const std::string& error() const { return error_; }
  int count() const { return opened_calendar_calls.load() - start_; }

 private:
  // A monitor only listens: the calls it sees are counted and dropped, never answered.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_member(message), "OpenCalendar") == 0)
      ++opened_calendar_calls;
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  std::string error_;
  int start_ = 0;
};

// One bus and one calendar service per test binary.
class DesktopCalendar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new testing::PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (bus_->error()) GTEST_SKIP() << "the desktop calendar service cannot start here: " << *bus_->error();
    if (!platform::calendar_store::service_present())
      GTEST_SKIP() << "the private session bus does not offer the desktop calendar service";
    calendars_ = std::make_unique<testing::FixtureCalendars>();
    ASSERT_TRUE(calendars_->error().empty()) << calendars_->error();
    ASSERT_TRUE(calendars_->disable_builtin()) << calendars_->error();
  }
  void TearDown() override {
    if (manager_) manager_->stop();
  }

  // A manager on the real desktop calendar, with the store linking meetings to recordings.
  void start_manager(bool consent = true) {
    if (consent) {
      ASSERT_TRUE(mac_calendar::save_consent(data_.path()));
    }
    store_ = testing::open_store(data_.path());
    Hooks hooks;
    hooks.publish = [this](std::string_view event, const std::string& payload) {
      published_.with_locked([&](auto& list) { list.emplace_back(event); });
      if (event == kCalendarEvent) states_.add(payload);
    };
    hooks.attach_to_recording = [this](const store::LinkedMeeting& meeting,
                                       const std::string& replaced) -> Result<bool> {
      return store::attach_meeting_to_recording(*store_, meeting, replaced);
    };
    manager_ = std::make_unique<CalendarManager>(
        data_.path(), std::move(hooks),
        Timings{std::chrono::milliseconds(10), std::chrono::seconds(30), std::chrono::seconds(1)});
    manager_->start();
  }
  // Creates the calendar `name` from `events` first in the calendars' order, so every read meets it before
  // "Work" (with its "Quarterly review"), starts the manager, and checks that "Work" is listed while the
  // state says the service is waited for about `name`.
  void list_work_while_waiting_for(const std::string& name, const std::vector<std::string>& events) {
    const std::int64_t now = now_s_;
    const std::string held = calendars_->create_from_file(name, events);
    const std::string work = calendars_->create("Work");
    ASSERT_FALSE(work.empty() || held.empty()) << calendars_->error();
    ASSERT_TRUE(calendars_->add_event(
        work, timed("review", "Quarterly review", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/1\r\n")));
    start_manager();
    ASSERT_TRUE(
        eventually([&] { return states_.first_listing("Quarterly review").has_value(); }, kServiceDeadline))
        << snapshot().status << " with " << upcoming().size() << " meetings listed";
    const nlohmann::json first = *states_.first_listing("Quarterly review");
    const std::string waiting =
        "waiting for the desktop calendar service to answer for the calendar \u201c" + name + "\u201d";
    EXPECT_NE(first["providers"][kLocalSlot]["status"].get<std::string>().find(waiting), std::string::npos)
        << first.dump();
  }
  CalendarSnapshot snapshot() { return *manager_->snapshot(); }
  std::vector<CalendarMeeting> upcoming() {
    return manager_->state().with_locked([](CalendarState& s) { return s.upcoming; });
  }
  const CalendarMeeting* titled(const std::vector<CalendarMeeting>& list, const std::string& title) {
    auto found =
        std::find_if(list.begin(), list.end(), [&](const CalendarMeeting& m) { return m.title == title; });
    return found == list.end() ? nullptr : &*found;
  }
  std::size_t count_titled(const std::vector<CalendarMeeting>& list, const std::string& title) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](const CalendarMeeting& m) { return m.title == title; }));
  }
  // Waits until the slot's loop has set its next check time, moves the clock there, and waits.
  template <class Predicate>
  bool next_check(Predicate done) {
    const auto passes = manager_->loop_passes(kLocalSlot);
    if (!eventually([&] { return manager_->loop_passes(kLocalSlot) > passes + 1; }, kServiceDeadline))
      return false;
    clock_.advance(std::chrono::seconds(30));
    return eventually(done, kServiceDeadline);
  }
  // Moves the regular checks on (the test clock) until `done` holds or the deadline passes.
  template <class Predicate>
  bool checks_until(Predicate done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + testing::scaled(deadline);
    while (!done() && std::chrono::steady_clock::now() < until) {
      const auto passes = manager_->loop_passes(kLocalSlot);
      if (!eventually([&] { return manager_->loop_passes(kLocalSlot) > passes + 1; }, kServiceDeadline))
        return false;
      clock_.advance(std::chrono::seconds(30));
    }
    return done();
  }
  std::string calendar_state_command() { return command("calendar_state", "{}"); }
  std::string command(const std::string& name, const std::string& args) {
    struct Capture : command::Registrar {
      std::map<std::string, command::CommandFn, std::less<>> handlers;
      Result<void> set_handler(std::string_view name, command::CommandFn fn) override {
        handlers.emplace(std::string(name), std::move(fn));
        return ok();
      }
    } registrar;
    shell::ShellRef no_shell;
    base::Slot<CalendarManager> slot;
    slot.set(std::shared_ptr<CalendarManager>(manager_.get(), [](CalendarManager*) {}));
    base::Environment environment;
    platform::Opener opener{environment};
    Services services{no_shell, slot, opener, [] { return false; }};
    EXPECT_TRUE(install_calendar_commands(registrar, services));
    auto value = registrar.handlers.at(name)(command::CommandCall{name, "main", args, nullptr});
    EXPECT_TRUE(value) << value.error().message;
    return value ? value->json : std::string();
  }

  static testing::PrivateBus* bus_;
  const std::int64_t now_s_ = base::system_clock().unix_millis() / 1000 / 60 * 60;
  base::ManualClock clock_{now_s_ * 1000};
  base::ScopedClockOverride clock_override_{clock_};
  testing::TempDir data_;
  std::unique_ptr<testing::FixtureCalendars> calendars_;
  std::unique_ptr<store::StoreHandle> store_;
  base::Guarded<std::vector<std::string>> published_;
  PublishedStates states_;
  std::unique_ptr<CalendarManager> manager_;
};

testing::PrivateBus* DesktopCalendar::bus_ = nullptr;

TEST_F(DesktopCalendar, ReadsMergesLinksAndRefreshes) {
  const std::string work = calendars_->create("Work");
  const std::string shared = calendars_->create("Shared");
  ASSERT_FALSE(work.empty() || shared.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  const std::string zoom = "https://acme.zoom.us/j/555?pwd=abc";
  // Within one slot the copy with the smaller key represents a meeting: the forwarded copy gets a UID
  // whose key sorts after the original's.
  const auto key_of = [&](const std::string& uid) {
    return digest_key(fmt::format("eventkit:{}:{}", uid, (now - 5 * kMinute) * 1000));
  };
  std::string forward_uid = "design-forward";
  for (int i = 0; key_of(forward_uid) < key_of("design"); ++i)
    forward_uid = fmt::format("design-forward-{}", i);
  // A dozen fixture events.
  const std::vector<std::pair<std::string, std::string>> events = {
      {work, timed("design", "Design review", now - 5 * kMinute, now + 25 * kMinute,
                   "LOCATION:Room 1 / " + zoom +
                       "\r\n"
                       "DESCRIPTION:Agenda: budget " +
                       zoom +
                       " and hiring\r\n"
                       "ORGANIZER;CN=Ada Lovelace:mailto:ada@example.com\r\n"
                       "ATTENDEE;CN=Ada Lovelace;PARTSTAT=ACCEPTED:mailto:ada@example.com\r\n"
                       "ATTENDEE;CN=Grace Hopper;PARTSTAT=TENTATIVE:mailto:grace@example.com\r\n"
                       "ATTENDEE;CUTYPE=ROOM;CN=Room 1:mailto:room1@example.com\r\n")},
      // The same invitation in another calendar: one meeting.
      {shared, timed("design", "Design review", now - 5 * kMinute, now + 25 * kMinute,
                     "LOCATION:Room 1 / " + zoom +
                         "\r\n"
                         "DESCRIPTION:Agenda: budget " +
                         zoom +
                         " and hiring\r\n"
                         "ORGANIZER;CN=Ada Lovelace:mailto:ada@example.com\r\n"
                         "ATTENDEE;CN=Ada Lovelace;PARTSTAT=ACCEPTED:mailto:ada@example.com\r\n"
                         "ATTENDEE;CN=Grace Hopper;PARTSTAT=TENTATIVE:mailto:grace@example.com\r\n")},
      // Another copy under its own UID, tied to it by the join link at the same start minute.
      {shared, timed(forward_uid, "Design review (fwd)", now - 5 * kMinute, now + 25 * kMinute,
                     "DESCRIPTION:Forwarded: https://zoom.us/j/555\r\n")},
      {work, "UID:allday\r\nSUMMARY:Offsite\r\nDTSTART;VALUE=DATE:" + ical_date(now + 86400) +
                 "\r\nDTEND;VALUE=DATE:" + ical_date(now + 2 * 86400) +
                 "\r\nLOCATION:https://meet.google.com/aaa-bbbb-ccc\r\n"},
      {work, timed("daily", "Daily standup", now + 86400, now + 86400 + 15 * kMinute,
                   "RRULE:FREQ=DAILY;COUNT=3\r\nDESCRIPTION:<p>Join <b>here</b>: "
                   "https://meet.google.com/abc-defg-hij</p>\r\n")},
      {work, timed("html", "Partner sync", now + 3 * 3600, now + 4 * 3600,
                   "DESCRIPTION:<script>alert(1)</script><p>Notes</p><a "
                   "href=\"https://teams.microsoft.com/l/meetup-join/19%3ameeting\">Join</a>\r\n")},
      {work, timed("nolink", "Focus time", now + 3600, now + 2 * 3600)},
      {work, timed("cancelled", "Cancelled call", now + 3600, now + 2 * 3600,
                   "STATUS:CANCELLED\r\nLOCATION:https://whereby.com/cancelled\r\n")},
      {work,
       timed("plainlink", "Read the doc", now + 3600, now + 2 * 3600, "URL:https://example.com/phish\r\n")},
      {work,
       timed("ended", "Earlier call", now - 2 * 3600, now - 3600, "LOCATION:https://meet.jit.si/old\r\n")},
      {work, timed("untitled", "   ", now + 5 * 3600, now + 6 * 3600, "URL:https://webex.com/meet/x\r\n")},
      {work, timed("far", "Next month", now + 20 * 86400, now + 20 * 86400 + 3600,
                   "LOCATION:https://zoom.us/j/9\r\n")},
  };
  for (const auto& [calendar, body] : events)
    ASSERT_TRUE(calendars_->add_event(calendar, body)) << calendars_->error();
  // Across time zones: 10:00 in New York two days ahead.
  const std::int64_t zoned = now + 2 * 86400 + 7 * 3600;
  const std::string zoned_start = calendars_->zoned_start(work, "America/New_York", zoned);
  ASSERT_FALSE(zoned_start.empty()) << calendars_->error();
  ASSERT_TRUE(calendars_->add_event(work, "UID:zoned\r\nSUMMARY:New York sync\r\n" + zoned_start +
                                              "\r\nDURATION:PT30M\r\nLOCATION:https://zoom.us/j/777\r\n"))
      << calendars_->error();

  start_manager();
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "New York sync") != nullptr; }, kServiceDeadline))
      << snapshot().status;
  const auto list = upcoming();
  // One merged "Design review", three standups, the partner sync, the untitled webex call, New York.
  EXPECT_EQ(list.size(), 7u);
  EXPECT_EQ(count_titled(list, "Design review"), 1u);
  EXPECT_EQ(count_titled(list, "Design review (fwd)"), 0u);
  EXPECT_EQ(count_titled(list, "Daily standup"), 3u);
  for (const char* absent :
       {"Offsite", "Focus time", "Cancelled call", "Read the doc", "Earlier call", "Next month"})
    EXPECT_EQ(titled(list, absent), nullptr) << absent;
  const CalendarMeeting* design = titled(list, "Design review");
  ASSERT_NE(design, nullptr);
  EXPECT_EQ(design->join_url, "https://acme.zoom.us/j/555?pwd=abc");
  EXPECT_EQ(design->identity_keys.size(), 3u);  // both UIDs and the shared join key
  EXPECT_EQ(titled(list, "Daily standup")->join_url, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(titled(list, "Daily standup")->description, "Join here: https://meet.google.com/abc-defg-hij");
  const CalendarMeeting* partner = titled(list, "Partner sync");
  ASSERT_NE(partner, nullptr);
  EXPECT_EQ(partner->join_url, "https://teams.microsoft.com/l/meetup-join/19%3ameeting");
  EXPECT_EQ(partner->description, "Notes\nJoin");  // markup removed, script never kept
  EXPECT_EQ(titled(list, "Online meeting")->join_url, "https://webex.com/meet/x");
  EXPECT_EQ(titled(list, "New York sync")->start_ms, zoned * 1000);

  // calendar_state answers with the same meetings; the join link is never a field of its own.
  const auto state = nlohmann::json::parse(calendar_state_command());
  EXPECT_EQ(state["upcoming"].size(), 7u);
  for (const auto& meeting : state["upcoming"]) EXPECT_FALSE(meeting.contains("join_url"));
  EXPECT_EQ(state["providers"][4]["phase"], "connected");

  // The loop reads again at its next check and sees a new meeting.
  ASSERT_TRUE(calendars_->add_event(work, timed("added", "Added later", now + 7200, now + 9000,
                                                "LOCATION:https://gotomeeting.com/join/1\r\n")));
  ASSERT_TRUE(next_check([&] { return titled(upcoming(), "Added later") != nullptr; }));

  // A recording started during the design review is linked to it and carries its title and attendees.
  manager_->listening_started();
  ASSERT_TRUE(manager_->current_meeting());
  {
    auto gate = store_->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(store_->append_live_utterance(
        *gate, store::TranscriptRow{"u1", "microphone", "Hello", {}, 0, 0, 500}));
  }
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);
  auto linked = store_->session_meeting(*recording);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->title, "Design review");
  EXPECT_EQ((*linked)->agenda, "Agenda: budget and hiring");
  EXPECT_EQ((*linked)->participants,
            (std::vector<std::string>{"Ada Lovelace · ada@example.com", "Grace Hopper · grace@example.com"}));
  auto db = testing::open_plain(store_->database_path());
  EXPECT_EQ(testing::query_texts(db, "SELECT title FROM sessions"),
            std::vector<std::string>{"Design review"});
}

// An event repeating every minute with no end is read up to a limit and shows only its next few
// occurrences, so a real meeting later in the window stays listed; a moved occurrence of a series
// replaces the one it moved.
// The page's Connect writes the consent file itself; Disconnect removes it again.
TEST_F(DesktopCalendar, ConnectFromThePageWritesTheConsentAndDisconnectRemovesIt) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  ASSERT_TRUE(calendars_->add_event(work, timed("sync", "Team sync", now_s_ + 600, now_s_ + 2400,
                                                "LOCATION:https://zoom.us/j/42\r\n")))
      << calendars_->error();
  start_manager(/*consent=*/false);
  const std::filesystem::path consent = data_.path() / "mac-calendar-consent.json";
  ASSERT_TRUE(eventually([&] { return snapshot().providers[kLocalSlot].phase == SlotPhase::disconnected; },
                         kServiceDeadline));
  EXPECT_FALSE(std::filesystem::exists(consent));

  const auto answer = nlohmann::json::parse(command("connect_calendar", R"({"provider":"mac_calendar"})"));
  EXPECT_EQ(answer["providers"][kLocalSlot]["phase"], "connected");
  EXPECT_TRUE(std::filesystem::exists(consent));
  EXPECT_TRUE(eventually([&] { return titled(upcoming(), "Team sync") != nullptr; }, kServiceDeadline));

  const auto gone = nlohmann::json::parse(command("disconnect_calendar", R"({"provider":"mac_calendar"})"));
  EXPECT_EQ(gone["providers"][kLocalSlot]["status"], "Calendar on this computer is not connected.");
  EXPECT_TRUE(gone["upcoming"].empty());
  EXPECT_FALSE(std::filesystem::exists(consent));
}

TEST_F(DesktopCalendar, AnEventRepeatingEveryMinuteLeavesRoomForOtherMeetings) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  ASSERT_TRUE(
      calendars_->add_event(work, timed("minutely", "Every minute", now - 86400, now - 86400 + kMinute,
                                        "RRULE:FREQ=MINUTELY\r\nLOCATION:https://zoom.us/j/1\r\n")))
      << calendars_->error();
  ASSERT_TRUE(calendars_->add_event(
      work, timed("review", "Quarterly review", now + 10 * 86400, now + 10 * 86400 + 3600,
                  "LOCATION:https://meet.google.com/abc-defg-hij\r\n")))
      << calendars_->error();
  ASSERT_TRUE(
      calendars_->add_event(work, timed("daily", "Daily standup", now + 86400, now + 86400 + 15 * kMinute,
                                        "RRULE:FREQ=DAILY;COUNT=3\r\nLOCATION:https://zoom.us/j/2\r\n")))
      << calendars_->error();
  ASSERT_TRUE(calendars_->change_occurrence(
      work,
      timed("daily", "Daily standup (moved)", now + 2 * 86400 + 3600, now + 2 * 86400 + 3600 + 15 * kMinute,
            "RECURRENCE-ID:" + ical_utc(now + 2 * 86400) + "\r\nLOCATION:https://zoom.us/j/2\r\n")))
      << calendars_->error();

  start_manager();
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "Quarterly review") != nullptr; }, kServiceDeadline))
      << snapshot().status << " with " << upcoming().size() << " meetings listed";
  const auto list = upcoming();
  EXPECT_EQ(count_titled(list, "Every minute"), 5u);
  EXPECT_EQ(titled(list, "Every minute")->start_ms, now * 1000);  // the one under way, then the next ones
  EXPECT_EQ(count_titled(list, "Daily standup"), 2u);
  ASSERT_NE(titled(list, "Daily standup (moved)"), nullptr);
  EXPECT_EQ(titled(list, "Daily standup (moved)")->start_ms, (now + 2 * 86400 + 3600) * 1000);
  EXPECT_EQ(list.size(), 9u);
}

// Recurring events expanded only where the window needs them: a weekly series begun weeks ago keeps its
// wall time across a change of daylight saving time, removed and added dates count, a series that ended
// is not listed, one with a count ends with it, and an event repeating every second with no end is read
// at once, leaving room for the meeting after it. Each series has a join link of its own: two events with
// one link starting in the same minute are copies of one meeting to the calendar, and so are the
// occurrences of the every-second series within one minute.
TEST_F(DesktopCalendar, RecurringEventsFollowTheirRulesWithinTheWindow) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  const auto link = [](int meeting) { return fmt::format("LOCATION:https://zoom.us/j/3{}\r\n", meeting); };
  // The weekly series: the wall time of `zoned` in New York, nine weeks earlier.
  const std::int64_t zoned = now + 2 * 86400 + 7 * 3600;
  std::string weekly_start = calendars_->zoned_start(work, "America/New_York", zoned);
  ASSERT_FALSE(weekly_start.empty()) << calendars_->error();
  const std::size_t colon = weekly_start.rfind(':');
  std::tm wall{};
  ASSERT_TRUE(strptime(weekly_start.substr(colon + 1, 8).c_str(), "%Y%m%d", &wall));
  const std::string nine_weeks_earlier = ical_date(timegm(&wall) - 63 * 86400);
  weekly_start.replace(colon + 1, 8, nine_weeks_earlier);
  const std::vector<std::string> events = {
      "UID:weekly\r\nSUMMARY:Weekly in New York\r\n" + weekly_start +
          "\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY\r\n" + link(1),
      timed("daily", "Daily with changes", now + 3600 - 3 * 86400, now + 5400 - 3 * 86400,
            "RRULE:FREQ=DAILY\r\nEXDATE:" + ical_utc(now + 3600 + 86400) +
                "\r\nRDATE:" + ical_utc(now + 5400) + "\r\n" + link(2)),
      timed("over", "Ended series", now - 10 * 86400, now - 10 * 86400 + 600,
            "RRULE:FREQ=DAILY;UNTIL=" + ical_utc(now - 86400) + "\r\n" + link(3)),
      timed("counted", "Counted hours", now - 40 * 3600, now - 40 * 3600 + 1800,
            "RRULE:FREQ=HOURLY;COUNT=43\r\n" + link(4)),
      timed("seconds", "Every second", now - 2 * 86400, now - 2 * 86400 + 1,
            "RRULE:FREQ=SECONDLY\r\n" + link(5)),
      timed("later", "Meeting after", now + 12 * 86400, now + 12 * 86400 + 3600, link(6)),
  };
  for (const std::string& body : events)
    ASSERT_TRUE(calendars_->add_event(work, body)) << calendars_->error();

  start_manager();
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "Meeting after") != nullptr; }, kServiceDeadline))
      << snapshot().status << " with " << upcoming().size() << " meetings listed";
  const auto list = upcoming();
  const auto starts_of = [&](const std::string& title) {
    std::vector<std::int64_t> out;
    for (const CalendarMeeting& m : list)
      if (m.title == title) out.push_back(m.start_ms / 1000 - now);
    return out;
  };
  EXPECT_EQ(starts_of("Weekly in New York"),
            (std::vector<std::int64_t>{zoned - now, zoned - now + 7 * 86400}));
  EXPECT_EQ(starts_of("Daily with changes"),
            (std::vector<std::int64_t>{3600, 5400, 3600 + 2 * 86400, 3600 + 3 * 86400, 3600 + 4 * 86400}));
  EXPECT_EQ(starts_of("Ended series"), std::vector<std::int64_t>{});
  EXPECT_EQ(starts_of("Counted hours"), (std::vector<std::int64_t>{0, 3600, 7200}));
  // The 200 occurrences read ahead of the every-second series fall in four minutes: one meeting each (which
  // occurrence of its minute stands for the copies is the merge's choice).
  std::vector<std::int64_t> minutes;
  for (const std::int64_t start : starts_of("Every second")) minutes.push_back(start / 60);
  EXPECT_EQ(minutes, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// Rules that repeat every second or minute on days that never come (the 30th of February) are read at
// once, with nothing listed for them, and the other meetings stay listed; a rule repeating every half hour
// on one day of the month lists that day's occurrences from its midnight.
TEST_F(DesktopCalendar, RulesOnDaysThatNeverComeLeaveTheOtherMeetingsListed) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  const std::int64_t midnight = now / 86400 * 86400;
  const std::time_t day_after_tomorrow = static_cast<std::time_t>(midnight + 2 * 86400);
  std::tm day{};
  ASSERT_TRUE(gmtime_r(&day_after_tomorrow, &day));
  const auto link = [](int meeting) { return fmt::format("LOCATION:https://zoom.us/j/4{}\r\n", meeting); };
  const std::vector<std::string> events = {
      timed("never-seconds", "Never", now - 86400, now - 86400 + 1,
            "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n" + link(1)),
      timed("never-minutes", "Never", now - 86400, now - 86400 + 60,
            "RRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n" + link(2)),
      timed("one-day", "Half hours", midnight - 86400, midnight - 86400 + 600,
            fmt::format("RRULE:FREQ=MINUTELY;INTERVAL=30;BYMONTHDAY={}\r\n", day.tm_mday) + link(3)),
      timed("sync", "Team sync", now + 7200, now + 9000, link(4)),
      // A start on a day no calendar has (month 87), as an invitation may carry it: not walked.
      "UID:impossible-month\r\nSUMMARY:Impossible\r\nDTSTART:20268716T080000Z\r\nDTEND:20268716T090000Z\r\n"
      "RRULE:FREQ=HOURLY;INTERVAL=5;COUNT=40;BYYEARDAY=1,2,3,-1\r\n" + link(5),
  };
  for (const std::string& body : events)
    ASSERT_TRUE(calendars_->add_event(work, body)) << calendars_->error();

  start_manager();
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "Team sync") != nullptr; }, kServiceDeadline))
      << snapshot().status << " with " << upcoming().size() << " meetings listed";
  const auto list = upcoming();
  EXPECT_EQ(titled(list, "Never"), nullptr);
  std::vector<std::int64_t> half_hours;
  for (const CalendarMeeting& m : list)
    if (m.title == "Half hours") half_hours.push_back(m.start_ms / 1000 - static_cast<std::int64_t>(day_after_tomorrow));
  EXPECT_EQ(half_hours, (std::vector<std::int64_t>{0, 1800, 3600, 5400, 7200}));
}

TEST_F(DesktopCalendar, LosingTheFactoryKeepsMeetingsAndRemovingCalendarsEndsAccess) {
  const std::string work = calendars_->create("Work");
  const std::string other = calendars_->create("Other");
  ASSERT_FALSE(work.empty() || other.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  ASSERT_TRUE(calendars_->add_event(
      work, timed("w", "Weekly", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/1\r\n")));
  ASSERT_TRUE(calendars_->add_event(
      other, timed("o", "Other call", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/2\r\n")));
  start_manager();
  ASSERT_TRUE(eventually([&] { return upcoming().size() == 2; }, kServiceDeadline)) << snapshot().status;

  // The calendar factory stops and cannot start again: a passing failure, the meetings stay.
  ASSERT_TRUE(bus_->stop_calendar_factory());
  ASSERT_TRUE(next_check([&] { return snapshot().providers[kLocalSlot].phase == SlotPhase::failing; }));
  EXPECT_EQ(upcoming().size(), 2u);
  EXPECT_TRUE(snapshot().status.starts_with("Calendar check failed: ")) << snapshot().status;
  // It comes back: connected again.
  ASSERT_TRUE(bus_->restore_calendar_factory());
  ASSERT_TRUE(next_check([&] { return snapshot().providers[kLocalSlot].phase == SlotPhase::connected; }));

  // One calendar removed: its meeting goes, the slot stays connected.
  ASSERT_TRUE(calendars_->remove(other)) << calendars_->error();
  ASSERT_TRUE(next_check([&] { return upcoming().size() == 1; }));
  EXPECT_EQ(snapshot().providers[kLocalSlot].phase, SlotPhase::connected);
  // The last one removed: no calendar can be read, so access ended and the choice is forgotten.
  ASSERT_TRUE(calendars_->remove(work)) << calendars_->error();
  ASSERT_TRUE(next_check([&] { return snapshot().providers[kLocalSlot].phase == SlotPhase::disconnected; }));
  EXPECT_EQ(snapshot().providers[kLocalSlot].status, mac_calendar::kAccessOff);
  EXPECT_TRUE(upcoming().empty());
  // The choice is forgotten right after the state changed.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(data_.path() / mac_calendar::kConsentFile); }));
}

// A regular check reads a connected calendar through the connection of the check before, and lists the
// calendars through the registry kept since the first: opening either costs the service and the
// application a dozen calls, and would wake both every thirty seconds. It reads on the calendar's own
// thread, kept from the check before, and its calls' limits are kept by the one timer thread: a check
// starts no thread.
TEST_F(DesktopCalendar, RegularChecksReuseTheRegistryTheCalendarsConnectionAndThreads) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  ASSERT_TRUE(calendars_->add_event(
      work, timed("w", "Weekly", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/1\r\n")));
  OpenedCalendars opened;
  ASSERT_TRUE(opened.error().empty()) << opened.error();
  start_manager();
  ASSERT_TRUE(eventually([&] { return upcoming().size() == 1; }, kServiceDeadline)) << snapshot().status;
  // The first read and the change watcher each opened it.
  ASSERT_TRUE(eventually([&] { return opened.count() >= 2; }));
  const int before = opened.count();
  const std::uint64_t registry_opens = platform::calendar_store::registry_opens();
  const auto threads = [] {
    return std::pair(testing::threads_named("calendar-read"), testing::threads_named("calendar-wait"));
  };
  const auto kept = threads();
  // Calendars of earlier tests in this process keep their (sleeping) threads too.
  EXPECT_FALSE(kept.first.empty()) << "no reading thread kept";
  EXPECT_EQ(kept.second.size(), 1u) << "one timer thread";
  const auto checked = [&] {
    return manager_->state().with_locked([](CalendarState& s) { return s.slots[kLocalSlot].last_checked_ms; });
  };
  // A read the change watcher asked for may still be under way when the clock moves on, and sets the next
  // check from its own end: the clock is moved on until each check has come.
  for (int check = 1; check <= 3; ++check) {
    const std::int64_t due = (now + 30 * check) * 1000;
    ASSERT_TRUE(checks_until([&] { return checked() >= due; }, kServiceDeadline))
        << "check " << check << ": " << snapshot().status;
  }
  EXPECT_EQ(opened.count(), before);
  EXPECT_EQ(platform::calendar_store::registry_opens(), registry_opens) << "the registry was opened again";
  EXPECT_EQ(threads(), kept);
  EXPECT_EQ(upcoming().size(), 1u);
  EXPECT_EQ(snapshot().providers[kLocalSlot].phase, SlotPhase::connected);
}

// The registry kept across checks lists what the sources service had: once that service is gone (it
// crashed), the next listing opens the registry again, which starts the service again, and a calendar
// added after it came back is read and watched.
TEST_F(DesktopCalendar, TheRegistryIsOpenedAgainOnceTheSourcesServiceRestarted) {
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  ASSERT_TRUE(calendars_->add_event(
      work, timed("w", "Weekly", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/1\r\n")));
  start_manager();
  ASSERT_TRUE(eventually([&] { return upcoming().size() == 1; }, kServiceDeadline)) << snapshot().status;
  const std::uint64_t opens = platform::calendar_store::registry_opens();

  ASSERT_TRUE(bus_->kill_sources_service());
  // The registry learns that the service left from the bus's notice, on its own thread: until then a
  // request to the service still goes to the one that ended.
  std::string later;
  ASSERT_TRUE(eventually([&] { return !(later = calendars_->create("Later")).empty(); }, kServiceDeadline))
      << calendars_->error();
  ASSERT_TRUE(calendars_->add_event(
      later, timed("l", "Later call", now + 7200, now + 9000, "LOCATION:https://zoom.us/j/2\r\n")));
  ASSERT_TRUE(checks_until([&] { return titled(upcoming(), "Later call") != nullptr; }, kServiceDeadline))
      << snapshot().status;
  EXPECT_GT(platform::calendar_store::registry_opens(), opens);
  EXPECT_EQ(snapshot().providers[kLocalSlot].phase, SlotPhase::connected) << snapshot().status;
  // The calendar added after the restart is watched: a change in it is read without a regular check.
  ASSERT_TRUE(calendars_->add_event(
      later, timed("n", "Next call", now + 9000, now + 9900, "LOCATION:https://zoom.us/j/3\r\n")));
  EXPECT_TRUE(eventually([&] { return titled(upcoming(), "Next call") != nullptr; }, kServiceDeadline))
      << snapshot().status;
  EXPECT_EQ(upcoming().size(), 3u);
}

// A change in the desktop calendar is read as soon as the watcher reports it: the test clock stands still,
// so neither the regular check thirty seconds on nor any other timed look comes.
TEST_F(DesktopCalendar, ChangesAreReadWithoutWaitingForTheNextCheck) {
  const std::string work = calendars_->create("Work");
  const std::string other = calendars_->create("Other");
  ASSERT_FALSE(work.empty() || other.empty()) << calendars_->error();
  const std::int64_t now = now_s_;
  ASSERT_TRUE(calendars_->add_event(
      other, timed("o", "Other call", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/2\r\n")));
  start_manager();
  ASSERT_TRUE(eventually([&] { return upcoming().size() == 1; }, kServiceDeadline)) << snapshot().status;

  // An event added to a watched calendar.
  ASSERT_TRUE(calendars_->add_event(
      work, timed("n", "New call", now + 7200, now + 9000, "LOCATION:https://zoom.us/j/3\r\n")));
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "New call") != nullptr; }, kServiceDeadline));
  // A calendar removed: its meeting goes.
  ASSERT_TRUE(calendars_->remove(other)) << calendars_->error();
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "Other call") == nullptr; }, kServiceDeadline));
  // The watcher still follows the calendar that is left after the set of calendars changed.
  ASSERT_TRUE(calendars_->add_event(
      work, timed("l", "Later call", now + 9000, now + 9900, "LOCATION:https://zoom.us/j/4\r\n")));
  ASSERT_TRUE(eventually([&] { return titled(upcoming(), "Later call") != nullptr; }, kServiceDeadline));
  EXPECT_EQ(upcoming().size(), 2u);
}

// The service sets a calendar's watch up after it answered the watcher, reading the calendar first (long
// for one of many events), and does not announce an event added meanwhile. So the watcher reports once
// each watch is live, changed or not, and a read then sees what was added before; an event added at once
// after the start is reported after it was added.
TEST_F(DesktopCalendar, AWatcherReportsWhatTheServiceAddedBeforeItsWatchWasLive) {
  const std::string quiet = calendars_->create("Quiet");
  ASSERT_FALSE(quiet.empty()) << calendars_->error();
  std::atomic<int> reported{0};
  {
    auto watcher = platform::calendar_store::ChangeWatcher::start([&] { ++reported; });
    ASSERT_TRUE(watcher) << watcher.error().message();
    EXPECT_TRUE(eventually([&] { return reported.load() > 0; }, kServiceDeadline))
        << "no report once the calendar was watched";
  }

  const std::int64_t now = now_s_;
  std::vector<std::string> many;
  const std::int64_t long_ago = now - 400 * 86400;
  for (int i = 0; i < 20'000; ++i)
    many.push_back(timed(fmt::format("old-{}", i), "Old", long_ago + i * 60, long_ago + i * 60 + 30));
  ASSERT_TRUE(calendars_->add_events(quiet, many)) << calendars_->error();
  reported = 0;
  auto watcher = platform::calendar_store::ChangeWatcher::start([&] { ++reported; });
  ASSERT_TRUE(watcher) << watcher.error().message();
  const int before = reported.load();
  ASSERT_TRUE(calendars_->add_event(quiet, timed("n", "New call", now + 7200, now + 9000)))
      << calendars_->error();
  EXPECT_TRUE(eventually([&] { return reported.load() > before; }, kServiceDeadline))
      << "the event added while the watch was set up was not reported";
}

// A calendar the service is slow to open (it walks a series of two billion days to its end first) does
// not hold the others: they are listed while the state says which calendar is waited for, and its own
// meetings follow once the service answers.
TEST_F(DesktopCalendar, ACalendarTheServiceIsSlowForIsListedWhenItAnswersAndTheOthersAtOnce) {
  const std::int64_t now = now_s_;
  ASSERT_NO_FATAL_FAILURE(list_work_while_waiting_for(
      "Slow", {timed("days", "Every day", now - 86400, now - 86400 + 1800,
                     "RRULE:FREQ=DAILY;COUNT=2000000000\r\nLOCATION:https://zoom.us/j/3\r\n"),
               timed("beside", "Planning", now + 7200, now + 9000, "LOCATION:https://zoom.us/j/4\r\n")}));
  // The slow calendar's meetings come once the service answers for it: the slot then no longer names it.
  // How long the service takes is the load's to decide; the read itself waits up to kAnswerLimit.
  const auto local_status = [&] { return snapshot().providers[kLocalSlot].status; };
  ASSERT_TRUE(eventually([&] { return local_status().find("\u201cSlow\u201d") == std::string::npos; },
                         platform::calendar_store::kAnswerLimit + kServiceDeadline))
      << local_status() << " with " << upcoming().size() << " meetings listed";
  EXPECT_NE(titled(upcoming(), "Planning"), nullptr)
      << "now: " << local_status() << "; published:" << states_.local_history(kLocalSlot);
  EXPECT_NE(titled(upcoming(), "Quarterly review"), nullptr);
  EXPECT_NE(titled(upcoming(), "Every day"), nullptr);
  EXPECT_EQ(snapshot().providers[kLocalSlot].phase, SlotPhase::connected) << local_status();
}

// A calendar of 100,000 weekly meetings (about 20 MB of iCalendar text, made here) is said to be too large
// to read, by its name and with the sentence's key a page translates, while the other calendar's meetings
// are listed; none of its own is kept.
TEST_F(DesktopCalendar, ACalendarTooLargeToReadIsSaidToBeSoWhileTheOthersAreListed) {
  const std::int64_t now = now_s_;
  std::vector<std::string> weekly;
  weekly.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    const std::int64_t start = now - 30 * 86400 + (i % 10'080) * 60;
    weekly.push_back(timed("weekly-" + std::to_string(i), "Planning session " + std::to_string(i), start,
                           start + 1800, "RRULE:FREQ=WEEKLY\r\nLOCATION:https://zoom.us/j/9\r\n"));
  }
  const std::string large = calendars_->create_from_file("Large", weekly);
  weekly.clear();
  const std::string work = calendars_->create("Work");
  ASSERT_FALSE(work.empty() || large.empty()) << calendars_->error();
  ASSERT_TRUE(calendars_->add_event(
      work, timed("review", "Quarterly review", now + 3600, now + 7200, "LOCATION:https://zoom.us/j/1\r\n")));
  start_manager();
  const auto said = [&] { return snapshot().providers[kLocalSlot].status_sentence; };
  ASSERT_TRUE(checks_until([&] { return said().key == mac_calendar::kTooLarge.text; }, kServiceDeadline))
      << snapshot().providers[kLocalSlot].status;
  EXPECT_EQ(
      snapshot().providers[kLocalSlot].status,
      "The calendar \u201cLarge\u201d is too large to read: it holds more than 5000 repeating events, so "
      "its meetings are not shown.");
  EXPECT_EQ(snapshot().providers[kLocalSlot].phase, SlotPhase::failing);
  EXPECT_NE(titled(upcoming(), "Quarterly review"), nullptr);
  for (const CalendarMeeting& meeting : upcoming())
    EXPECT_FALSE(meeting.title.starts_with("Planning session")) << meeting.title;
}

// An event the calendar service spins on (a rule repeating every second two billion times) holds that
// calendar's answers for minutes. The other calendar is listed at once while the state says which
// calendar is waited for; past a call's limit the state says the service did not answer for it. It runs
// last: the service spins on that calendar for the rest of the binary.
TEST_F(DesktopCalendar, ACalendarTheServiceDoesNotAnswerForLeavesTheOthersListed) {
  const std::int64_t now = now_s_;
  ASSERT_NO_FATAL_FAILURE(list_work_while_waiting_for(
      "Spinning",
      {timed("spin", "Every second", now - 86400, now - 86400 + 1,
             "RRULE:FREQ=SECONDLY;COUNT=2000000000\r\nLOCATION:https://zoom.us/j/2\r\n"),
       timed("beside", "Spinning's own call", now + 7200, now + 9000, "LOCATION:https://zoom.us/j/5\r\n")}));
  // Past a call's limit, a later check says the service did not answer in time for it.
  ASSERT_TRUE(checks_until(
      [&] {
        return nlohmann::json::parse(calendar_state_command())
                   .dump()
                   .find("did not answer in time for the calendar \u201cSpinning\u201d") != std::string::npos;
      },
      kServiceDeadline))
      << snapshot().status;
  EXPECT_NE(titled(upcoming(), "Quarterly review"), nullptr);
  EXPECT_EQ(titled(upcoming(), "Spinning's own call"), nullptr);
}

}  // namespace
}  // namespace corvalune::calendar
