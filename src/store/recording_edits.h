#pragma once
// Changes to one saved recording: renaming a speaker of the meeting's side, rewriting one paragraph,
// finding and replacing text, and deleting the recording.
//
// The schema's triggers carry every change on to the derived data (full-text index, search outbox,
// memory, MCP revision), and a commit that queued the recording wakes the search worker. Paragraph edits
// and replacements also mark the saved summary as out of date.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/speaker_label.h"

namespace corvalune::store {

class Connection;
class StoreHandle;

namespace recording_edits_text {
inline constexpr std::string_view kRecordingNotFound = "Recording not found.";
inline constexpr std::string_view kStillRecording = "Stop the recording before editing its transcript.";
inline constexpr std::string_view kLabelRequired = "A real speaker label is required.";
inline constexpr std::string_view kParagraphLocalLabel =
    "This paragraph-local speaker label belongs to one completed paragraph.";
inline constexpr std::string_view kSpeakerNameEmpty = "A speaker name cannot be empty.";
inline constexpr std::string_view kSpeakerNameTooLong = "A speaker name cannot exceed 60 characters.";
inline constexpr std::string_view kSpeakerNotFound = "Speaker not found in this saved session.";
inline constexpr std::string_view kEditedTextEmpty = "Edited text cannot be empty.";
inline constexpr std::string_view kEditedTextTooLong = "Edited text cannot exceed 4,000 characters.";
inline constexpr std::string_view kParagraphNotFound = "Paragraph not found in this saved recording.";
inline constexpr std::string_view kFindEmpty = "The text to find cannot be empty.";
inline constexpr std::string_view kReplacementEmpty =
    "The replacement cannot be empty. Edit the paragraph to remove words.";
inline constexpr std::string_view kFindReplaceTooLong = "Find and replace text cannot exceed 200 characters.";
inline constexpr std::string_view kNothingReplaced =
    "Nothing to replace: the text was not found in this recording.";
inline constexpr std::string_view kSessionNotFound = "Saved session not found.";
inline constexpr std::string_view kLiveRowRequired = "At least one live transcript row is required.";
inline constexpr std::string_view kLiveRowsGone = "Those live transcript rows are no longer present.";
// Why an answer's lines resting on a passage edited after it was answered are shown unverified.
inline constexpr std::string_view kEditedPassageNote =
    "Underlined lines could not be checked against the transcripts: its passage was edited after the answer.";
// Stands in for an answer line that was drawn from a recording since deleted.
inline constexpr std::string_view kLineOfDeletedRecording = "This line came from a recording that was deleted.";
}  // namespace recording_edits_text

inline constexpr std::size_t kMaxSpeakerNameChars = 60;
inline constexpr std::size_t kMaxEditedTextChars = 4000;
inline constexpr std::size_t kMaxFindReplaceChars = 200;

// Ok when the recording exists and has ended; "Recording not found." or "Stop the recording before
// editing its transcript." otherwise.
Result<void> check_recording_editable(Connection& db, std::int64_t recording);

// Sets `updated_at` to now and `summary_version` to 0, so the summary is written again.
Result<void> mark_recording_edited(Connection& db, std::int64_t recording);

// Renames `label` to `name` on the meeting's side ("system" utterances) of the recording. Paragraph-local
// labels ("S0" and more digits) are refused. The summary is not marked out of date.
Result<void> rename_session_speaker(StoreHandle& store, std::int64_t recording, std::string_view label,
                                    std::string_view name);

// Puts a confirmed speaker name on the meeting-side rows with these stable ids in the recording the store
// is writing live rows for (else the one it finished last); with neither, nothing is written. Fails when
// no id is usable or no row changed (rows that already carry the name count as changed).
Result<void> rename_live_speaker(StoreHandle& store, const std::vector<std::string>& stable_ids,
                                 std::string_view name);

// Makes the paragraph `stable_ids` (first one first) one utterance with `text`: the first keeps its row
// and takes the paragraph's latest end, the others are removed.
Result<void> edit_session_utterance(StoreHandle& store, std::int64_t recording,
                                    const std::vector<std::string>& stable_ids, std::string_view text);

// Replaces every occurrence of `find` (exact bytes; line breaks at its ends dropped) with `replace` in the
// recording's utterances; the number of utterances changed.
Result<std::int64_t> replace_session_text(StoreHandle& store, std::int64_t recording, std::string_view find,
                                          std::string_view replace);

// Deletes a recording and everything that depends on it, in one transaction: its entries in the
// workflow bookkeeping, what was written from its words elsewhere (a Discover answer's lines that cite it
// or were asked of it alone read as no longer backed, with their text, quotes and evidence gone, and a run
// answered from it alone loses the search terms built from it; meeting briefings that drew on it go), the
// row itself (the schema removes the rest; its words leave the full-text index's segments and the log
// once the store's eraser has run, after this returns: StoreHandle::wait_for_erased_words), and, when it
// belongs to the
// listening session still going on, its place there (its utterances stay excluded, so the final
// transcript does not bring the deleted speech back). "Saved session not found." when there is no row.
// `purge_bookkeeping` gives the workflow bookkeeping text without the recording (the workflows module
// owns that document's shape).
using BookkeepingPurge =
    std::function<Result<std::string>(std::string_view bookkeeping, std::int64_t recording)>;
Result<void> delete_saved_recording(StoreHandle& store, std::int64_t recording,
                                    const BookkeepingPurge& purge_bookkeeping);

}  // namespace corvalune::store
