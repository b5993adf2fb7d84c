#pragma once
// Transcripts from other note-taking services, in whatever shape they arrive: a text with speaker labels
// and clock times in one of several layouts, or a JSON document holding an array of segments under one of
// many key names, in seconds, milliseconds or date-times. Both become one ordered list of segments with a
// text, an optional speaker, a start and end in milliseconds from the meeting's start and a flag for the
// user's own voice. Parsing is pure: unusable parts are passed over, and nothing fails but to an empty
// result.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::transcript_import {

// A segment as read, before the timeline is made whole.
struct RawSegment {
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string text;
  std::optional<std::string> speaker;  // cleaned, or "Me" / "Them"
};

struct ImportedSegment {
  std::string text;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // always after start_ms
  bool is_self = false;     // the speaker is exactly "Me"
  bool operator==(const ImportedSegment&) const = default;
};

struct ImportedTranscript {
  std::vector<ImportedSegment> segments;
  // At least one segment carried its own start time.
  bool timed = false;
};

// A text (leading byte-order marks skipped), read by the two-pass line parser.
ImportedTranscript parse_text(std::string_view text);
// A JSON document: its segment array, else its longest text read as lines.
ImportedTranscript parse_json(const nlohmann::json& value);

ImportedTranscript parse_text_lines(std::string_view text);
// "m:ss", "h:mm:ss", with an optional fraction after "." or ",", as milliseconds.
std::optional<std::int64_t> parse_clock(std::string_view text);
// A speaker name: at most 60 characters and 5 words, not only digits, dots and colons, no "//".
std::optional<std::string> clean_speaker(std::string_view text);
ImportedTranscript finish_segments(std::vector<RawSegment> raw);
std::vector<ImportedSegment> merge_neighbours(std::vector<ImportedSegment> segments);
std::string strip_tags(std::string_view text);

}  // namespace corvalune::transcript_import
