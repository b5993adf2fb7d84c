#pragma once
// Why a meeting-workflows operation failed, where a caller or the page acts on it. Each kind reaches the
// page as its code ("workflow_settings_changed"), which is also the message: the page words the sentence
// itself. The detection's status line carries the same codes.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::workflows {

inline constexpr std::string_view kStorageUnavailable = "workflow_storage_unavailable";
inline constexpr std::string_view kInvalidSettings = "workflow_invalid_settings";
inline constexpr std::string_view kSettingsChanged = "workflow_settings_changed";
inline constexpr std::string_view kSourceChanged = "workflow_source_changed";
inline constexpr std::string_view kMeetingStillRecording = "workflow_meeting_still_recording";
inline constexpr std::string_view kQueueFull = "workflow_queue_full";
inline constexpr std::string_view kRecordingTooLarge = "workflow_recording_too_large";
inline constexpr std::string_view kInboxFull = "workflow_inbox_full";

enum class WorkflowFailure {
  other,                    // no kind anyone acts on: the text is the message (an argument error, a sentence)
  storage_unavailable,      // the document or the store could not be read or written
  invalid_settings,         // a workflow list that breaks a rule
  settings_changed,         // written against a revision that is no longer the stored one
  source_changed,           // the suggestion or step asked for is gone
  meeting_still_recording,  // detection asked for a recording that has not ended
  queue_full,               // too many recordings wait for detection
  recording_too_large,      // a transcript beyond the detection limit
  inbox_full,               // the suggestion inbox or its bookkeeping is at its limit
};
using WorkflowError = Error<WorkflowFailure>;

// The code of a kind as the page receives it; empty for `other`.
constexpr std::string_view failure_code(WorkflowFailure failure) {
  switch (failure) {
    case WorkflowFailure::other: return {};
    case WorkflowFailure::storage_unavailable: return kStorageUnavailable;
    case WorkflowFailure::invalid_settings: return kInvalidSettings;
    case WorkflowFailure::settings_changed: return kSettingsChanged;
    case WorkflowFailure::source_changed: return kSourceChanged;
    case WorkflowFailure::meeting_still_recording: return kMeetingStillRecording;
    case WorkflowFailure::queue_full: return kQueueFull;
    case WorkflowFailure::recording_too_large: return kRecordingTooLarge;
    case WorkflowFailure::inbox_full: return kInboxFull;
  }
  return {};
}

// A failure of the kind, with its code as the message.
inline std::unexpected<WorkflowError> workflow_failure(WorkflowFailure failure) {
  return fail(failure, std::string(failure_code(failure)));
}

inline std::unexpected<WorkflowError> storage_unavailable() {
  return workflow_failure(WorkflowFailure::storage_unavailable);
}

}  // namespace corvalune::workflows
