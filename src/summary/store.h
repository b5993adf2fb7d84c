#pragma once
// The stored form of a recording's summary: the summary columns of its `sessions` row and the user's
// edits in `meeting_summary_edits`. The format version, the write of a summary with its title, the reads
// of the stored and of the saved (latest edit) summary, the word count that decides whether a transcript
// is long enough, and the context budget of the selected model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "speaker_names/speaker_names.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::language_model {
struct ModelClient;
}

namespace corvalune::summary {

// Stored with every summary; a lower stored version marks the summary as outdated.
inline constexpr std::int64_t kSummaryVersion = 4;
// A recording with fewer words gets no summary.
inline constexpr std::size_t kMinimumWords = 60;
// At most this many utterances (the first ones) form the input of one summary.
inline constexpr std::uint32_t kTranscriptPage = 20000;
inline constexpr std::string_view kRecordingSummaryEvent = "corvalune://recording-summary";

// One utterance as the summaries use it.
using TranscriptLine = speaker_names::Line;

// A source excerpt cited by an edit of a summary.
struct PromptSource {
  std::string key;
  std::string kind;
  std::string name;
  std::string text;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> document_id;

  bool operator==(const PromptSource&) const = default;
};

// The saved summary of one recording: the latest edit, or else the stored summary.
struct SavedSummary {
  std::string revision;  // "edit:{id}" or "generated:{sha256 of the stored text}"
  std::vector<PromptSource> sources;
  std::optional<std::string> text;
  bool edited = false;
  bool can_undo = false;
};

// Words as the summaries count them: runs between white space, and each Han, Kana or Hangul character
// as a word of its own, so a Chinese or Japanese meeting is not taken for an empty one.
std::size_t count_words(std::string_view text);

// The stored summary; none when the row is missing or the column is NULL.
Result<std::optional<std::string>> load_summary(store::StoreHandle& store, std::int64_t recording_id);

// Stores a written summary with the current format version; `title` names the recording only when it
// has no title yet.
Result<void> save_summary(store::StoreHandle& store, std::int64_t recording_id, std::string_view summary,
                          const std::optional<std::string>& title, std::string_view written_template);

// The saved summary under the store's connection lock.
Result<SavedSummary> saved_summary(store::StoreHandle& store, std::int64_t recording_id);
// The same on a connection whose lock the caller holds. Edit sources that cannot be read count as none
// (the recording id goes to standard error), so one bad row never hides the summary.
Result<SavedSummary> load_saved_summary(store::Connection& db, std::int64_t recording_id);

// Reads an edit-sources JSON array.
Result<std::vector<PromptSource>> parse_edit_sources(std::string_view text);

// The recording's title; none when the row is missing or the column is NULL.
Result<std::optional<std::string>> read_recording_title(store::StoreHandle& store, std::int64_t recording_id);

// The first utterances of a recording, in transcript order, as summary lines.
Result<std::vector<TranscriptLine>> read_transcript_lines(store::StoreHandle& store, std::int64_t recording_id);

// The tokens a prompt for the selected provider may use: 20480 for the built-in model, 8192 otherwise.
std::uint32_t context_tokens(const language_model::ModelClient& client);

}  // namespace corvalune::summary
