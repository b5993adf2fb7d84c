#pragma once
// The records that go in and out of a recording's rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvalune::store {

// Recording times are Unix seconds from 1970 to the end of year 9999, the range the store's date
// functions read; an utterance's times are milliseconds into its recording that keep its end in that range.
inline constexpr std::int64_t kLatestRecordingTime = 253'402'300'799;

// The latest time in milliseconds into a recording that starts at `started_at` (Unix seconds, in range).
constexpr std::int64_t latest_offset_ms(std::int64_t started_at) {
  return (kLatestRecordingTime - started_at) * 1000;
}

// One utterance as a transcript delivers it.
struct TranscriptRow {
  std::string stable_id;
  std::string source;  // "microphone" (the user's side) or "system" (the meeting's side)
  std::string text;
  std::optional<std::string> speaker;
  std::int64_t index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// What a stored utterance says and where it stands: the part that a recording's pages and every reply
// of transcript rows share.
struct UtteranceLine {
  std::int64_t session_id = 0;
  std::int64_t ts = 0;
  std::string source;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string text;

  bool operator==(const UtteranceLine&) const = default;
};

// One stored utterance as pages of a recording return it.
struct UtteranceRow : UtteranceLine {
  std::string stable_id;
};

// How a finished recording's end time is written.
struct RecordingEnd {
  enum class Kind { now, from_utterances, imported };
  Kind kind = Kind::now;
  std::optional<std::string> digest;  // imported only
  std::int64_t duration_ms = 0;       // imported only

  static RecordingEnd at_now() { return {Kind::now, std::nullopt, 0}; }
  static RecordingEnd from_utterances() { return {Kind::from_utterances, std::nullopt, 0}; }
  static RecordingEnd imported(std::optional<std::string> digest, std::int64_t duration_ms) {
    return {Kind::imported, std::move(digest), duration_ms};
  }
};

// Where the running recording is split when a meeting gets a recording of its own: the instant in Unix
// ms, and the same moment on the capture timeline (ms since listening began, the clock of the
// utterances' start_ms and end_ms).
struct SplitPoint {
  std::int64_t unix_ms = 0;
  std::int64_t timeline_ms = 0;
};

// The calendar meeting linked to a recording: the one record of it that the calendar hands over (its
// title, agenda and participant labels already rid of meeting links), the store writes and reads back,
// and a connected import fills in. A blank title is stored as none and reads back empty.
struct LinkedMeeting {
  std::string key;
  std::string title;
  std::optional<std::string> agenda;
  std::vector<std::string> participants;

  bool operator==(const LinkedMeeting&) const = default;
};

}  // namespace corvalune::store
