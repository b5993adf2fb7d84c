#pragma once
// The sentences of Discover's run records: run state, saved readers, the run view, reply extraction,
// the memory snapshot and text matching, in one place so tests can name them.

#include <string_view>

namespace corvalune::discover {

// Reply extraction: a reply that had to be closed, where the stage needs the whole object.
inline constexpr std::string_view kTruncatedReplyText = "reply JSON was cut off before its end";

// Run state.
inline constexpr std::string_view kRecordStatePrefix = "record Discover state: ";
inline constexpr std::string_view kCancelledDetail = "Cancelled";
inline constexpr std::string_view kPipelineCancelledText = "cancelled";
// A run found in a working state with no worker alive to finish it (the process ended under it);
// `continue_discover` takes it up again.
inline constexpr std::string_view kInterruptedDetail =
    "This run was interrupted before it finished. Continue picks it up from the evidence saved so far.";
// A run that made model calls and got not one reply back.
inline constexpr std::string_view kNoModelReplyDetail =
    "The model gave no usable reply to this question, so no answer could be written.";
// A synthesis reply that holds no answer lines (empty, cut off, or not answer text at all).
inline constexpr std::string_view kNoUsableAnswerDetail =
    "The model's answer could not be read, so no answer could be written.";

// Saved readers.
inline constexpr std::string_view kRestoreScopeContext = "restore Discover scope state";
inline constexpr std::string_view kLedgerNotContiguousText =
    "The saved Discover branch ledger is not contiguous.";
inline constexpr std::string_view kNoRowText = "Query returned no rows";

// Run view reading.
inline constexpr std::string_view kRunGoneText = "That Discover run no longer exists.";
inline constexpr std::string_view kReadRunContext = "read Discover run";
inline constexpr std::string_view kRecordingsSuffix = " recordings";
inline constexpr std::string_view kOneRecording = "one recording";
inline constexpr std::string_view kReadInFullSuffix = " \u2014 read in full";

// Text matching.
inline constexpr std::string_view kReadRecordingFactsPrefix = "read recording facts: ";

}  // namespace corvalune::discover
