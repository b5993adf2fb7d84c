/*
 * Keeps the calendar-wide summary in step with the five slots and turns it into the JSON the main
 * window reads. A status change writes the slot, then refresh_providers derives the shared flags,
 * account, name and provider list from the slots, so those derived fields are not a place to store
 * anything. CalendarSnapshot::of then copies the public part by value, after which to_json works
 * on the copy without touching the state. Changes to the state and the copy into a snapshot both
 * belong under the state lock.
 */
#include "calendar/state.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace corvalune::calendar {
namespace {

using SnapshotJson = nlohmann::ordered_json;

// The position in this table is the slot number: 0 to 2 are the Google slots, 3 is Outlook and 4
// is kLocalSlot. The three Google rows differ only in their id, which is what the page gets to
// tell them apart, so reordering rows would attach texts and ids to the wrong slot.
constexpr std::array<SlotInfo, kSlotCount> kSlots = {{
    {"google", "Google Calendar", "Google",
     "This build needs Google OAuth Desktop credentials before Calendar can be connected.",
     "Google authorization expired · connect Calendar again"},
    {"google2", "Google Calendar", "Google",
     "This build needs Google OAuth Desktop credentials before Calendar can be connected.",
     "Google authorization expired · connect Calendar again"},
    {"google3", "Google Calendar", "Google",
     "This build needs Google OAuth Desktop credentials before Calendar can be connected.",
     "Google authorization expired · connect Calendar again"},
    {"microsoft", "Outlook Calendar", "Microsoft", "Outlook Calendar is not configured in this build.",
     "Microsoft authorization expired · connect Outlook Calendar again"},
    {"mac_calendar", "Calendar on this computer", "desktop calendar",
     "Calendar on this computer needs the desktop's calendar service, which is not running.",
     "Calendar access was turned off · connect the calendar on this computer again"},
}};

// An empty optional is written as an explicit null, so the member is still present in the JSON.
SnapshotJson optional_text(const std::optional<std::string>& text) {
  return text ? SnapshotJson(*text) : SnapshotJson(nullptr);
}
SnapshotJson optional_number(const std::optional<std::int64_t>& value) {
  return value ? SnapshotJson(*value) : SnapshotJson(nullptr);
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the members in the output. Only join_available tells the page that a meeting can be joined.
SnapshotJson meeting_json(const CalendarMeeting& meeting) {
  SnapshotJson participants = SnapshotJson::array();
  for (const CalendarParticipant& person : meeting.participants) {
    SnapshotJson entry;
    entry["label"] = person.label;
    entry["name"] = optional_text(person.name);
    entry["email"] = optional_text(person.email);
    entry["response"] = person.response;
    entry["is_self"] = person.is_self;
    participants.push_back(std::move(entry));
  }
  SnapshotJson out;
  out["key"] = meeting.key;
  out["title"] = meeting.title;
  out["start_ms"] = meeting.start_ms;
  out["end_ms"] = optional_number(meeting.end_ms);
  out["description"] = optional_text(meeting.description);
  out["participants"] = std::move(participants);
  out["join_available"] = meeting.join_available;
  return out;
}

SnapshotJson optional_meeting(const std::optional<CalendarMeeting>& meeting) {
  return meeting ? meeting_json(*meeting) : SnapshotJson(nullptr);
}

SnapshotJson recording_json(const std::optional<store::LinkedMeeting>& linked) {
  if (!linked) return nullptr;
  SnapshotJson out;
  out["key"] = linked->key;
  out["title"] = linked->title;
  out["agenda"] = optional_text(linked->agenda);
  out["participants"] = linked->participants;
  return out;
}

SnapshotJson providers_json(const std::vector<CalendarProviderStatus>& providers) {
  SnapshotJson out = SnapshotJson::array();
  for (const CalendarProviderStatus& provider : providers) {
    SnapshotJson entry;
    // A provider's id is its slot number, turned back here into the table's text id: 3 becomes
    // "microsoft".
    entry["id"] = std::string(slot_info(provider.id).id);
    entry["available"] = provider.available;
    entry["connected"] = provider.connected;
    entry["connecting"] = provider.connecting;
    entry["phase"] = std::string(phase_text(provider.phase));
    base::put_text(entry, "status", provider.status, provider.status_sentence);
    entry["account"] = optional_text(provider.account);
    entry["last_checked_ms"] = optional_number(provider.last_checked_ms);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string_view phase_text(SlotPhase phase) {
  switch (phase) {
    case SlotPhase::unavailable:
      return "unavailable";
    case SlotPhase::disconnected:
      return "disconnected";
    case SlotPhase::restoring:
      return "restoring";
    case SlotPhase::authorizing:
      return "authorizing";
    case SlotPhase::connected:
      return "connected";
    case SlotPhase::failing:
      return "failing";
    case SlotPhase::blocked:
      return "blocked";
  }
  // Reached only by a value that is no enumerator, such as one cast from a number above 6. The
  // switch has no default, so compilers can warn when a new phase is not handled.
  return "blocked";
}

// A slot of 5 or more throws std::out_of_range.
const SlotInfo& slot_info(std::size_t slot) {
  return kSlots.at(slot);
}

// The slots' default values already say unavailable and not connected, so only the texts are
// filled in. refresh_providers comes last because it copies those texts into the provider list.
CalendarState CalendarState::initial() {
  CalendarState state;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    state.slots[slot].status_sentence = base::sentence(kSlotNotConfigured, slot_info(slot).label);
    state.slots[slot].status = state.slots[slot].status_sentence.text();
  }
  state.status = std::string(kNotConfiguredStatus);
  refresh_providers(state);
  return state;
}

void set_slot_status(CalendarState& state, std::size_t slot, SlotPhase phase, std::string_view text) {
  state.status = std::string(text);
  CalendarSlot& target = state.slots[slot];
  target.phase = phase;
  // A failing slot still counts as connected, since a passing failure does not end the sign-in.
  // With unavailable, disconnected or blocked, both flags become false. The available flag is not
  // derived from the phase and keeps its value.
  target.connected = phase == SlotPhase::connected || phase == SlotPhase::failing;
  target.connecting = phase == SlotPhase::restoring || phase == SlotPhase::authorizing;
  target.status = std::string(text);
  refresh_providers(state);
}

void set_slot_status(CalendarState& state, std::size_t slot, SlotPhase phase, const base::Sentence& said) {
  // Both sentences are set before the call below, because that call rebuilds the provider list and
  // copies the slot's sentence into it. Set afterwards, the list would show the previous one.
  state.status_sentence = said;
  state.slots[slot].status_sentence = said;
  set_slot_status(state, slot, phase, said.text());
}

void say(CalendarState& state, base::Sentence said) {
  // The text is taken before the sentence is moved from.
  state.status = said.text();
  state.status_sentence = std::move(said);
}

// Starts from cleared values, so whatever a slot no longer has disappears from the summary. The
// flags are true when one slot or more has them, while account and self name come from the lowest
// slot that has one: with accounts in slots 1 and 3, slot 1's is shown.
void refresh_providers(CalendarState& state) {
  state.providers.clear();
  state.available = state.connected = state.connecting = false;
  state.account.reset();
  state.self_name.reset();
  state.last_checked_ms.reset();
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const CalendarSlot& slot = state.slots[i];
    // Values are matched to members by position, so they must follow the declaration order of
    // CalendarProviderStatus. The neighbouring booleans could be swapped without a compile error.
    state.providers.push_back({slot.last_checked_ms, slot.status, slot.account, slot.available,
                               slot.connected, slot.connecting, static_cast<std::uint8_t>(i), slot.phase,
                               slot.status_sentence});
    state.available = state.available || slot.available;
    state.connected = state.connected || slot.connected;
    state.connecting = state.connecting || slot.connecting;
    if (!state.account && slot.account) state.account = slot.account;
    if (!state.self_name && slot.self_name) state.self_name = slot.self_name;
    // The first slot's time, not the most recent.
    if (!state.last_checked_ms && slot.last_checked_ms) state.last_checked_ms = slot.last_checked_ms;
  }
}

CalendarSnapshot CalendarSnapshot::of(const CalendarState& state) {
  // Also filled by position, in the order of CalendarSnapshot's members. The last member,
  // check_interval_ms, is not listed and stays 0 until it is set on the snapshot.
  return {state.available,
          state.connected,
          state.connecting,
          state.status,
          state.last_checked_ms,
          state.upcoming,
          state.pending,
          state.prompt_in_app,
          state.notifications_blocked,
          state.self_name,
          state.notification_permission,
          state.scheduled,
          state.account,
          state.recording,
          state.providers,
          state.status_sentence};
}

std::string CalendarSnapshot::to_json() const {
  SnapshotJson out;
  out["available"] = available;
  out["connected"] = connected;
  out["connecting"] = connecting;
  base::put_text(out, "status", status, status_sentence);
  out["last_checked_ms"] = optional_number(last_checked_ms);
  out["check_interval_ms"] = check_interval_ms;
  SnapshotJson meetings = SnapshotJson::array();
  for (const CalendarMeeting& meeting : upcoming) meetings.push_back(meeting_json(meeting));
  out["upcoming"] = std::move(meetings);
  out["pending"] = optional_meeting(pending);
  out["prompt_in_app"] = prompt_in_app;
  out["notifications_blocked"] = notifications_blocked;
  out["self_name"] = optional_text(self_name);
  out["notification_permission"] = notification_permission;
  out["scheduled"] = optional_meeting(scheduled);
  out["account"] = optional_text(account);
  out["recording"] = recording_json(recording);
  out["providers"] = providers_json(providers);
  return base::json::to_compact_string(out);
}

}  // namespace corvalune::calendar
