#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "calendar/identity.h"
#include "calendar/state.h"
#include "calendar/test_times.h"

namespace corvalune::calendar {
namespace {

using testing_times::kMinute;
using testing_times::kNow;

CalendarMeeting copy_of(std::string key, std::uint8_t slot, std::int64_t start,
                        std::vector<std::string> identity) {
  CalendarMeeting meeting;
  meeting.key = std::move(key);
  meeting.title = "Meeting " + meeting.key;
  meeting.slot = slot;
  meeting.start_ms = start;
  meeting.end_ms = start + 30 * kMinute;
  meeting.identity_keys = std::move(identity);
  meeting.join_url = "https://meet.google.com/abc-defg-hij";
  return meeting;
}

std::string fmt_key(int i) {
  std::string digits = std::to_string(i);
  return "k" + std::string(3 - digits.size(), '0') + digits;
}

CalendarState with_slots(std::initializer_list<std::pair<std::size_t, SlotPhase>> phases) {
  CalendarState state = CalendarState::initial();
  for (auto [slot, phase] : phases) set_slot_status(state, slot, phase, "x");
  return state;
}

TEST(CalendarMerge, CopiesSharingKeysMergeAndTheEarliestSlotRepresents) {
  CalendarState state =
      with_slots({{0, SlotPhase::connected}, {3, SlotPhase::connected}, {4, SlotPhase::failing}});
  state.slots[0].events = {copy_of("g", 0, kNow, {"uid:a@1"})};
  // Linked to the Google copy only through a chain: A-B by UID, B-C by join link.
  state.slots[3].events = {copy_of("o", 3, kNow, {"uid:a@1", "join:x@1"}),
                           copy_of("o2", 3, kNow + kMinute, {"uid:b@2"})};
  state.slots[4].events = {copy_of("m", 4, kNow, {"join:x@1"})};
  merge_duplicates(state, kNow);
  ASSERT_EQ(state.upcoming.size(), 2u);
  EXPECT_EQ(state.upcoming[0].key, "g");
  EXPECT_EQ(state.upcoming[0].identity_keys, (std::vector<std::string>{"uid:a@1", "join:x@1"}));
  EXPECT_EQ(state.upcoming[1].key, "o2");
}

TEST(CalendarMerge, ExclusionsAndDisconnectedSlots) {
  CalendarState state =
      with_slots({{0, SlotPhase::connected}, {3, SlotPhase::connected}, {4, SlotPhase::restoring}});
  state.slots[0].events = {copy_of("g", 0, kNow, {"uid:a@1"}), copy_of("h", 0, kNow, {"uid:c@1"})};
  state.slots[3].excluded_keys = {"uid:a@1"};  // declined in Outlook: hidden everywhere
  state.slots[4].events = {copy_of("m", 4, kNow, {})};
  state.slots[4].excluded_keys = {"uid:c@1"};  // a slot that is not connected excludes nothing
  merge_duplicates(state, kNow);
  ASSERT_EQ(state.upcoming.size(), 1u);
  EXPECT_EQ(state.upcoming[0].key, "h");
}

TEST(CalendarMerge, OrderLimitAndPendingLookup) {
  CalendarState state = with_slots({{4, SlotPhase::connected}});
  for (int i = 0; i < 150; ++i)
    state.slots[4].events.push_back(
        copy_of(fmt_key(i), 4, kNow + (150 - i) * kMinute, {"uid:" + std::to_string(i)}));
  state.slots[4].events.push_back(copy_of("B", 4, kNow + kMinute, {}));  // same start as "k149"
  state.pending = copy_of("k030", 4, kNow + 120 * kMinute, {});
  merge_duplicates(state, kNow);
  ASSERT_EQ(state.upcoming.size(), 100u);
  // Equal starts go by key in byte order: upper case first.
  EXPECT_EQ(state.upcoming[0].key, "B");
  EXPECT_EQ(state.upcoming[1].key, "k149");
  // The pending meeting is the 121st by start: still found in the full list.
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->key, "k030");
}

TEST(CalendarMerge, PendingAndScheduledAreClearedWhenGone) {
  CalendarState state = with_slots({{0, SlotPhase::connected}, {3, SlotPhase::connected}});
  state.slots[3].events = {copy_of("o", 3, kNow, {"uid:a@1"})};
  // The Google copy vanished; the Outlook copy sharing an identity key takes over.
  state.pending = copy_of("g", 0, kNow, {"uid:a@1"});
  state.scheduled = copy_of("gone", 0, kNow, {"uid:zzz"});
  state.prompt_in_app = true;
  merge_duplicates(state, kNow);
  EXPECT_EQ(state.pending->key, "o");
  EXPECT_TRUE(state.prompt_in_app);
  EXPECT_FALSE(state.scheduled);
  EXPECT_EQ(state.status, kScheduledGone);

  // Sixteen minutes after its start and not snoozed: dropped silently.
  state.status = "before";
  merge_duplicates(state, kNow + 16 * kMinute);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.prompt_in_app);
  EXPECT_EQ(state.status, "before");

  // Snoozed: kept while the meeting is still found; gone with its status when not.
  state.pending = copy_of("o", 3, kNow, {});
  state.snoozed_until["o"] = kNow;
  merge_duplicates(state, kNow + 16 * kMinute);
  ASSERT_TRUE(state.pending);
  state.slots[3].events.clear();
  merge_duplicates(state, kNow + 16 * kMinute);
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.status, kPendingGone);
}

// A recurring event shows its next five occurrences, however many the calendar holds, so a real meeting
// after hundreds of them is still listed, also one that shares an occurrence's link and minute; the same
// series in another calendar counts on its own.
TEST(CalendarMerge, OneSeriesCannotFillTheList) {
  CalendarState state = with_slots({{3, SlotPhase::connected}, {4, SlotPhase::connected}});
  for (int i = 0; i < 300; ++i) {
    CalendarMeeting minute = copy_of(fmt_key(i), 4, kNow + i * kMinute, {"uid:minute@" + std::to_string(i)});
    minute.series = "work:minute";
    // A second such series sharing every occurrence's link and minute is merged with it and gets no
    // further.
    CalendarMeeting twin = minute;
    twin.key = "m" + minute.key;
    twin.series = "work:twin";
    state.slots[4].events.push_back(std::move(minute));
    state.slots[4].events.push_back(std::move(twin));
  }
  CalendarMeeting elsewhere = copy_of("x", 3, kNow + 2 * kMinute, {"uid:other"});
  elsewhere.series = "work:minute";
  state.slots[3].events.push_back(std::move(elsewhere));
  state.slots[4].events.push_back(copy_of("review", 4, kNow + 400 * kMinute, {"uid:review"}));
  // A real meeting that shares an occurrence's link and minute is one meeting with it, and is listed
  // although the series' copy stands for it.
  state.slots[4].events.push_back(copy_of("sync", 4, kNow + 150 * kMinute, {"uid:minute@150", "uid:sync"}));
  merge_duplicates(state, kNow);
  std::vector<std::string> keys;
  for (const CalendarMeeting& meeting : state.upcoming) keys.push_back(meeting.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k000", "k001", "k002", "x", "k003", "k004", "k150", "review"}));
}

TEST(CalendarSnapshot, FreshStateAndJsonShape) {
  CalendarState state = CalendarState::initial();
  auto json = nlohmann::json::parse(CalendarSnapshot::of(state).to_json());
  EXPECT_FALSE(json["available"].get<bool>());
  EXPECT_EQ(json["status"], "Calendar is not configured in this build.");
  ASSERT_EQ(json["providers"].size(), 5u);
  const char* ids[] = {"google", "google2", "google3", "microsoft", "mac_calendar"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(json["providers"][i]["id"], ids[i]);
    EXPECT_EQ(json["providers"][i]["phase"], "unavailable");
  }

  set_slot_status(state, 0, SlotPhase::failing, "x");
  set_slot_status(state, 4, SlotPhase::connected, "y");
  state.slots[0].last_checked_ms = 5;
  state.slots[4].last_checked_ms = 9;
  CalendarMeeting meeting = copy_of("k", 4, kNow, {"uid:a"});
  meeting.end_ms.reset();
  meeting.participants = {{"Ada", "Accepted", std::nullopt, std::nullopt, false}};
  state.upcoming = {meeting};
  refresh_providers(state);
  const std::string text = CalendarSnapshot::of(state).to_json();
  EXPECT_EQ(text.find("meet.google.com"), std::string::npos);  // the join link is never written
  json = nlohmann::json::parse(text);
  EXPECT_TRUE(json["connected"].get<bool>());
  EXPECT_EQ(json["last_checked_ms"], 5);  // the first slot's time, not the latest
  EXPECT_TRUE(json["upcoming"][0]["end_ms"].is_null());
  EXPECT_TRUE(json["upcoming"][0]["participants"][0]["email"].is_null());
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state_revision", "available", "connected", "connecting", "status",
                                            "last_checked_ms", "check_interval_ms", "upcoming", "pending",
                                            "prompt_in_app", "notifications_blocked", "self_name",
                                            "notification_permission", "scheduled", "account", "recording",
                                            "providers"}));
}

}  // namespace
}  // namespace corvalune::calendar
