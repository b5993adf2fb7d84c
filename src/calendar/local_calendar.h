#pragma once
// The desktop's own calendar as calendar slot 4: the consent file that remembers the user chose it, the
// access outcome, and the conversion of its events into meetings (online meetings only).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "calendar/state.h"
#include "platform/calendar_store.h"

namespace corvalune::calendar::mac_calendar {

inline constexpr std::string_view kConsentFile = "mac-calendar-consent.json";
inline constexpr std::string_view kAccessOff =
    "Calendar access was turned off · connect the calendar on this computer again";
inline constexpr std::string_view kAccessDenied =
    "Calendar access is off for Corvalune · connect the calendar on this computer in Settings › Calendars";
inline constexpr std::string_view kNotDecided = "Calendar access was not decided.";
inline constexpr std::string_view kNoAnswer =
    "The desktop calendar service did not answer the calendar access request.";
// The status of a calendar left out for holding too many repeating events, with its name and the limit.
inline constexpr base::SentenceKey kTooLarge =
    "The calendar \u201c{0}\u201d is too large to read: it holds more than {1} repeating events, so its "
    "meetings are not shown.";
inline constexpr std::int64_t kWindowBackMs = 43'200'000;      // 12 hours
inline constexpr std::int64_t kWindowAheadMs = 1'209'600'000;  // 14 days

// The consent file's path, or "Resolve local Calendar storage: {}".
Result<std::filesystem::path> consent_path(const std::filesystem::path& data_dir);
// Writes {"version":1}, replacing any earlier file; the Part's texts on failure.
Result<void> save_consent(const std::filesystem::path& data_dir);
// A missing file is fine; "Remove the calendar on this computer choice: {}" otherwise.
Result<void> remove_consent(const std::filesystem::path& data_dir);
// True when the file exists, parses and has version 1; a read error other than a missing file is
// "Read the calendar on this computer choice: {}".
Result<bool> read_consent(const std::filesystem::path& data_dir);

// The access outcome: granted, denied (no calendar to read), or not decided (the service is absent).
enum class Access { granted, denied, no_answer };
Access check_access();

// The slot's read of the window around `now_ms`; the access text on a lost access (the thread's watcher
// is removed then), "Calendar check failed"-class texts when the service stopped answering. The first
// read on a thread starts that thread's calendar watcher, which sets `calendar_store_changed`.
std::expected<SlotFetchResult, FetchFailure> read_events(std::int64_t now_ms);

// Set by the calendar watcher when the desktop calendar changed; slot 4's refresh thread takes it
// (read and clear in one step, so that a change arriving meanwhile is not lost) and fetches at once.
extern std::atomic<bool> calendar_store_changed;

// Set when a calendar that a read went on without (the service had not answered for it yet) answered;
// slot 4's refresh thread takes it at its next pass and reads at once, to list that calendar's meetings.
extern std::atomic<bool> calendar_answered_late;

// Stops the calling thread's calendar watcher, if it has one; its next read starts a new one. A thread
// that ends stops its own.
void remove_change_observer();

// The conversion rules on their own (meetings, exclusions, the user's own name and addresses).
SlotFetchResult convert_events(const std::vector<platform::calendar_store::Event>& events,
                               std::int64_t now_ms);

}  // namespace corvalune::calendar::mac_calendar
