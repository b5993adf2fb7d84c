#include "search/ranking/ranking.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "store/search_words.h"
#include "store/sqlite.h"

namespace corvalune::search::ranking {
namespace {

// The byte spans of the maximal runs of word characters and "_".
std::vector<ByteSpan> word_spans(std::string_view text) {
  std::vector<ByteSpan> spans;
  // Where the current run began, or npos outside a run (a plain index: GCC 12 at -O3 takes an optional's
  // value in this loop for one that may be unset).
  constexpr std::size_t kNoRun = std::string_view::npos;
  std::size_t run_start = kNoRun;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const auto begin = static_cast<std::size_t>(at);
    UChar32 scalar = 0;
    U8_NEXT(text.data(), at, length, scalar);
    const bool word = store::is_word_character(scalar) || scalar == '_';
    if (word && run_start == kNoRun) run_start = begin;
    if (!word && run_start != kNoRun) {
      spans.push_back({run_start, begin});
      run_start = kNoRun;
    }
  }
  if (run_start != kNoRun) spans.push_back({run_start, text.size()});
  return spans;
}

std::string_view slice(std::string_view text, ByteSpan span) {
  return text.substr(span.start, span.end - span.start);
}

// Column `column` as required text; a missing column is an error, not an empty text.
Result<std::string> required_text(const store::Statement& rows, int column) {
  if (column >= rows.column_count()) return fail(uncoded, "Invalid column index: " + std::to_string(column));
  return rows.column_strict_text(column);
}

}  // namespace

std::vector<ByteSpan> query_terms(std::string_view text) {
  return word_spans(text);
}

std::vector<std::string> distinct_query_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (const ByteSpan span : query_terms(text)) {
    std::string term = base::lower_case(slice(text, span));
    if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

Result<std::optional<SpeakerBoundRow>> read_speaker_row(store::Statement& rows) {
  if (!TRY(rows.step())) return std::optional<SpeakerBoundRow>();
  SpeakerBoundRow row;
  row.text = TRY(required_text(rows, 9));
  row.word_count = store::split_white_space(row.text).size();
  row.session_id = TRY(rows.column_strict_int64(0));
  row.title = TRY(rows.column_strict_optional_text(1));
  row.started_at = TRY(rows.column_strict_int64(2));
  row.stable_id = TRY(required_text(rows, 3));
  row.source = TRY(required_text(rows, 4));
  row.speaker = TRY(rows.column_strict_optional_text(5));
  row.start_ms = TRY(rows.column_strict_int64(6));
  row.end_ms = TRY(rows.column_strict_int64(7));
  row.ts = TRY(rows.column_strict_int64(8));
  row.vector = TRY(rows.column_strict_optional_blob(10));
  return std::optional<SpeakerBoundRow>(std::move(row));
}

std::string format_sql_error(std::string_view context, std::string_view error) {
  std::string text(context);
  text += ": ";
  text += error;
  return text;
}

}  // namespace corvalune::search::ranking
