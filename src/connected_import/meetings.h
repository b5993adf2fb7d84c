#pragma once
// The meetings a listing tool returns, picked out of whatever JSON it answers under many alternative key
// names, and an imported meeting saved as a recording: its row with the origin and import digest, its
// label, its utterances, its calendar-style link and its end, all in one transaction, so an interrupted
// save leaves nothing behind.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "store/meeting_link.h"
#include "transcript_import/transcript.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::connected_import {

struct ImportedMeeting {
  std::optional<std::int64_t> start;  // Unix seconds
  std::string identifier;             // trimmed, never empty
  std::string title;                  // trimmed, at most 120 characters, never empty
  std::vector<std::string> participants;
  // The SHA-256 of the listing's record of the meeting: a source that changed the meeting lists another.
  std::string fingerprint;
};

// The meetings of every record, in the order found, each identifier once.
std::vector<ImportedMeeting> collect_meetings(std::span<const nlohmann::json> records);
// A time text (RFC 3339; a UTC date-time; a date at noon UTC) or a number of seconds or milliseconds.
std::optional<std::int64_t> parse_meeting_time(const nlohmann::json& value);
store::LinkedMeeting meeting_link(const std::string& digest, const ImportedMeeting& meeting);
// The label of an origin: "otter", "granola", "fireflies".
std::optional<std::string> origin_label(std::string_view origin);
// The origin text of an origin index: 0 "otter", 1 "granola", 2 "fireflies".
std::string_view origin_text(int origin_index);

// The identifiers after `prefix` of the digests that begin with it exactly.
std::unordered_set<std::string> known_meeting_ids(std::span<const std::string> digests, std::string_view prefix);
void drop_known_meetings(std::vector<ImportedMeeting>& meetings, const std::unordered_set<std::string>& known);

struct SavedImport {
  std::int64_t recording_id = 0;
  std::string title;
  std::size_t utterances = 0;
};

// Why an imported meeting was not saved, where the sync acts on it: an open recording stops the sync until
// it ends; a meeting imported before is passed over.
enum class SaveRefusal {
  other,
  recording_open,    // kRecordingStillOpen
  already_imported,  // "This file was already imported as “{title}”."
};
using SaveError = Error<SaveRefusal>;

inline constexpr base::SentenceKey kAlreadyImported = "This file was already imported as “{0}”.";
inline constexpr base::SentenceKey kSavingImportFailed = "Saving the imported transcript failed: {0}";

// The fingerprints recorded for digests when their meetings were saved.
Result<std::unordered_map<std::string, std::string>> stored_fingerprints(store::StoreHandle& store,
                                                                         std::string_view digest_prefix);

// Saves the meeting as a finished recording (with `replace`, rewrites the recording that holds the digest
// in place: title, start, utterances and link). Errors: "The imported recording needs a name.", "A recording
// is still open. Stop it before importing.", "This file was already imported as “{title}”.", "Saving the
// imported transcript failed: {error}", the store's own texts.
Result<SavedImport, SaveError> save_imported_meeting(store::StoreHandle& store, std::string_view title,
                                                     const transcript_import::ImportedTranscript& transcript,
                                                     int origin_index, const std::string& digest,
                                                     std::int64_t started_at,
                                                     const std::optional<store::LinkedMeeting>& link,
                                                     const std::string& fingerprint = {},
                                                     bool replace = false);

inline constexpr std::string_view kRecordingStillOpen = "A recording is still open. Stop it before importing.";

}  // namespace corvalune::connected_import
