#pragma once
// The small text and row helpers that searches use to turn a query into terms and to read candidate
// utterances: the query term scanner, the distinct lower-cased terms, the word splitter, and the reader of
// speaker-bound utterance rows with their stored vectors.
//
// "Alphanumeric" means a letter or number of any script (Unicode Alphabetic, or a decimal, letter or
// other number); lower-casing is full Unicode lower-casing, so a term may change length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class Statement;
}

namespace corvalune::search::ranking {

// [start, end) byte offsets into a text.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const ByteSpan&) const = default;
};

// The maximal runs of alphanumeric characters and "_", in order; every other character (and a byte that
// is not well-formed UTF-8) ends a term.
std::vector<ByteSpan> query_terms(std::string_view text);

// The query terms lower-cased, empty ones dropped, each kept once, in order of first appearance.
std::vector<std::string> distinct_query_terms(std::string_view text);

// One utterance of a speaker-bound read, with its recording's title and start and its stored vector.
struct SpeakerBoundRow {
  std::int64_t session_id = 0;
  std::optional<std::string> title;
  std::int64_t started_at = 0;  // Unix seconds
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t ts = 0;
  std::string text;
  std::optional<std::vector<std::uint8_t>> vector;  // little-endian 32-bit floats as stored
  std::size_t word_count = 0;                       // white-space-separated words of `text`

  bool operator==(const SpeakerBoundRow&) const = default;
};

// Steps `rows` and reads the next row, none at the end. The statement's columns are, in order:
// u.session_id, s.title, s.started_at, u.stable_id, u.source, u.speaker, u.start_ms, u.end_ms, u.ts,
// u.text, v.vector. A value of the wrong type or a missing column is the database error.
Result<std::optional<SpeakerBoundRow>> read_speaker_row(store::Statement& rows);

// "{context}: {error}", the form in which callers pass a database error on.
std::string format_sql_error(std::string_view context, std::string_view error);

}  // namespace corvalune::search::ranking
