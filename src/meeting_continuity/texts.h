#pragma once
// The sentences of briefings, in one place so tests can refer to them.

#include <string_view>

namespace corvalune::meeting_continuity {

inline constexpr std::string_view kReviewLimitText = "Meeting preparation reached its review limit.";
inline constexpr std::string_view kRunCancelledText = "The Discover run was cancelled.";
inline constexpr std::string_view kTopicUncheckedText = "The earlier meeting's topic could not be checked.";
inline constexpr std::string_view kPreparationCancelledText = "Meeting preparation cancelled.";
inline constexpr std::string_view kMeetingChangedText = "The meeting changed during preparation.";
inline constexpr std::string_view kSourceGoneText = "A briefing source is no longer available.";
inline constexpr std::string_view kSourceChangedText = "A briefing source changed. Prepare it again.";
inline constexpr std::string_view kMeetingGoneText = "This Calendar meeting is no longer available.";
inline constexpr std::string_view kLanguageText = "Choose a supported interface language.";
// A preparation thread could not be started; the slot is left free so a later request can try again.
inline constexpr std::string_view kNoThreadText = "The meeting preparation could not be started.";

// The application has no language model bridge to prepare with.
inline constexpr std::string_view kNoModelText = "The local model is not available.";

inline constexpr std::string_view kBriefingEvent = "corvalune://meeting-briefing";

// Statuses of a briefing result.
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kNoMatch = "no_match";
inline constexpr std::string_view kModelRequired = "model_required";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUnconfirmed = "unconfirmed";
inline constexpr std::string_view kFailed = "failed";

// Reasons of a "no_match" the person can fix: none of their own addresses is known (so nobody can be
// left out of the roster), the invitation names none of them, or an attendee has no address to compare
// with earlier meetings.
inline constexpr std::string_view kOwnAddressUnknown = "own_address_unknown";
inline constexpr std::string_view kOwnerUnknown = "owner_unknown";
inline constexpr std::string_view kAttendeeWithoutEmail = "attendee_without_email";

}  // namespace corvalune::meeting_continuity
