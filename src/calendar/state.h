#pragma once
// The calendar's state: five slots (one per calendar source), the merged meetings, and what the
// recording and the reminders hold of them; its public part is the snapshot the main window sees.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/sentence.h"
#include "calendar/meeting.h"
#include "calendar/refresh_wake.h"

namespace corvalune::calendar {

inline constexpr std::size_t kSlotCount = 5;
inline constexpr std::uint8_t kLocalSlot = 4;

enum class SlotPhase : std::uint8_t {
  unavailable = 0,
  disconnected = 1,
  restoring = 2,
  authorizing = 3,
  connected = 4,
  failing = 5,
  blocked = 6,
};
std::string_view phase_text(SlotPhase phase);

struct SlotInfo {
  std::string_view id;
  std::string_view label;
  std::string_view provider;  // in diagnostics
  std::string_view not_configured;
  std::string_view access_lost;
};
const SlotInfo& slot_info(std::size_t slot);

struct CalendarProviderStatus {
  std::optional<std::int64_t> last_checked_ms;
  std::string status;
  std::optional<std::string> account;
  bool available = false;
  bool connected = false;
  bool connecting = false;
  std::uint8_t id = 0;
  SlotPhase phase = SlotPhase::unavailable;
  base::Sentence status_sentence = {};  // what `status` says, when it carries a name or a reason
};

struct CalendarSlot {
  SlotPhase phase = SlotPhase::unavailable;
  std::string status;
  base::Sentence status_sentence = {};
  bool available = false;
  bool connected = false;
  bool connecting = false;
  std::optional<std::string> account;
  std::optional<std::int64_t> last_checked_ms;
  std::optional<std::string> self_name;
  std::vector<std::string> self_addresses;
  std::vector<CalendarMeeting> events;
  std::vector<std::string> excluded_keys;
  // The web calendars' sign-in: the refresh token (also saved in the keychain) and the access token,
  // which lives only here.
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;
  std::int64_t access_token_expires_at_ms = 0;
};

// A detected meeting's address, or its platform (numbered as the detection numbers them) when it knows
// none.
using DetectionTarget = std::variant<std::string, std::uint8_t>;

struct DetectionLink {
  std::string title;
  DetectionTarget target;
  std::optional<CalendarMeeting> meeting;
};

struct LinkedDetection {
  std::string title;
  DetectionTarget target;
};

struct CalendarState {
  // The public part, copied by the snapshot.
  std::optional<std::int64_t> last_checked_ms;
  std::optional<CalendarMeeting> pending;
  std::optional<CalendarMeeting> scheduled;
  std::string status;
  base::Sentence status_sentence = {};  // what `status` says, when it carries a name or a reason
  std::vector<CalendarMeeting> upcoming;
  std::string notification_permission = "unasked";
  std::vector<CalendarProviderStatus> providers;
  std::optional<std::string> self_name;
  std::optional<std::string> account;
  std::optional<store::LinkedMeeting> recording;
  bool available = false;
  bool connected = false;
  bool connecting = false;
  bool prompt_in_app = false;
  bool notifications_blocked = false;
  // Internal.
  std::array<CalendarSlot, kSlotCount> slots;
  std::optional<store::LinkedMeeting> linked_meeting;
  std::optional<std::int64_t> linked_end_ms;
  std::optional<std::uint8_t> linked_slot;
  std::optional<DetectionLink> detection_link;
  std::optional<LinkedDetection> linked_detection;
  std::map<std::string, std::uint8_t> handled_keys;
  std::map<std::string, std::int64_t> snoozed_until;

  // The state before start: every slot unavailable with its not-configured text.
  static CalendarState initial();
};

struct CalendarSnapshot {
  bool available = false;
  bool connected = false;
  bool connecting = false;
  std::string status;
  std::optional<std::int64_t> last_checked_ms;
  std::vector<CalendarMeeting> upcoming;
  std::optional<CalendarMeeting> pending;
  bool prompt_in_app = false;
  bool notifications_blocked = false;
  std::optional<std::string> self_name;
  std::string notification_permission;
  std::optional<CalendarMeeting> scheduled;
  std::optional<std::string> account;
  std::optional<store::LinkedMeeting> recording;
  std::vector<CalendarProviderStatus> providers;
  base::Sentence status_sentence = {};
  // How far apart the regular checks are: the page shows the latest one from a check time and this, so it
  // is not told of every check.
  std::int64_t check_interval_ms = 0;

  static CalendarSnapshot of(const CalendarState& state);
  // The snapshot JSON (members in their fixed order). Meeting text stays text: the page renders it as
  // such, and the join link is never written.
  std::string to_json() const;
};

// Per slot, shared by the refresh thread and the connection paths.
struct SlotControl {
  base::Gate storage_lock{"calendar storage lock poisoned"};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> connecting{false};
  std::atomic<bool> refresh_requested{false};

  // Asks the slot's refresh thread to fetch now, waking it.
  void request_refresh() {
    refresh_requested = true;
    refresh_wake().wake();
  }
};

// A fetch that failed: the failure a person reads (made from a sentence when it carries a status) and
// what the slot does about it.
struct FetchFailure {
  Failure failure;
  std::optional<std::chrono::duration<double>> retry_after;
  // The account no longer lets us read it (access switched off, a grant revoked): the slot disconnects
  // and forgets its meetings instead of showing a passing failure.
  bool authorization_lost = false;
  // The provider refused the access token (HTTP 401): the slot drops it so the next fetch renews it.
  bool drop_access_token = false;
  // The account lost the calendar permission (with authorization_lost): the disconnected slot says so
  // rather than that access was lost.
  bool permission_missing = false;
};

inline FetchFailure fetch_failure(Failure failure) {
  FetchFailure fetched;
  fetched.failure = std::move(failure);
  return fetched;
}
// The failure as the reason of a status sentence: by its sentence when it has one.
inline base::Sentence failure_reason(const FetchFailure& fetched) {
  return fetched.failure.whole_sentence();
}

struct SlotFetchResult {
  std::vector<CalendarMeeting> events;
  std::optional<std::string> account;
  std::vector<std::string> self_addresses;
  std::vector<std::string> excluded_keys;
  std::optional<std::string> self_name;
  // What could not be read although the rest was (a calendar that did not answer in time, one too large
  // to read): the status the slot shows, as a passing failure, with the meetings it did read.
  std::optional<base::Sentence> problem;
};

// Texts of the calendar as a whole.
inline constexpr std::string_view kStatePoisoned = "calendar state poisoned";
// The status line of a calendar check that failed, with its reason.
inline constexpr base::SentenceKey kCheckFailed = "Calendar check failed: {0}";
inline constexpr std::string_view kConnectedStatus =
    "Connected · watching for online meetings while Corvalune is running";
inline constexpr std::string_view kNotConfiguredStatus = "Calendar is not configured in this build.";
// A calendar's own status line, with its name.
inline constexpr base::SentenceKey kSlotNotConnected = "{0} is not connected.";
inline constexpr base::SentenceKey kSlotNotConfigured = "{0} is not configured in this build.";
inline constexpr std::string_view kPendingGone =
    "The pending meeting was cancelled, moved, or is no longer online.";
inline constexpr std::string_view kScheduledGone =
    "The scheduled meeting was cancelled, moved, or is no longer online.";

// Sets the slot's phase, its flags by the phase, its status and the calendar's status line, then
// rebuilds the provider summary. The caller holds the state lock.
void set_slot_status(CalendarState& state, std::size_t slot, SlotPhase phase, std::string_view text);
void set_slot_status(CalendarState& state, std::size_t slot, SlotPhase phase, const base::Sentence& said);
// Sets the calendar's status line to the sentence. The caller holds the state lock.
void say(CalendarState& state, base::Sentence said);
// Rebuilds providers, the flags, account, self name and last check time from the slots.
void refresh_providers(CalendarState& state);

// Turns the connected slots' events into one list of meetings (copies of one meeting merged, cancelled
// or declined ones dropped everywhere) and re-finds the pending and scheduled meetings.
void merge_duplicates(CalendarState& state, std::int64_t now_ms);
std::optional<CalendarMeeting> merged_meeting(const std::vector<const CalendarMeeting*>& group,
                                              const std::unordered_set<std::string>& excluded);
std::optional<CalendarMeeting> find_meeting_again(const CalendarMeeting& meeting,
                                                  const std::vector<CalendarMeeting>& sorted);

}  // namespace corvalune::calendar
