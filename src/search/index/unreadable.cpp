/*
 * Finds the first piece of a recording's stored text that is not valid UTF-8 and names it for
 * pages and diagnostics. The store check stops early for a recording with indexed rows, then tests
 * the title, then walks the utterances until one fails. An empty result means nothing unreadable
 * was found, while a failed query comes back as an error.
 */
#include "search/index/unreadable.h"

#include "base/text.h"
#include "store/sqlite.h"

namespace corvalune::search::index {

std::string_view unreadable_part_code(UnreadablePart part) {
  switch (part) {
    case UnreadablePart::title: return "title";
    case UnreadablePart::transcript_text: return "transcript_text";
    case UnreadablePart::speaker_name: return "speaker_name";
    case UnreadablePart::transcript_line: return "transcript_line";
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return "transcript_line";
}

std::string_view unreadable_part_words(UnreadablePart part) {
  switch (part) {
    case UnreadablePart::title: return "title";
    case UnreadablePart::transcript_text: return "transcript text";
    case UnreadablePart::speaker_name: return "speaker name";
    case UnreadablePart::transcript_line: return "transcript line";
  }
  return "transcript line";
}

std::optional<UnreadablePart> unreadable_title(const std::optional<std::string>& title) {
  // An absent title counts as readable.
  if (title && !base::is_valid_utf8(*title)) return UnreadablePart::title;
  return std::nullopt;
}

std::optional<UnreadablePart> unreadable_row(std::string_view stable_id, std::string_view source,
                                             const std::optional<std::string>& speaker, std::string_view text) {
  // The order decides the answer when several fields are bad: a row with broken text and a broken
  // speaker reports transcript_text.
  if (!base::is_valid_utf8(text)) return UnreadablePart::transcript_text;
  if (speaker && !base::is_valid_utf8(*speaker)) return UnreadablePart::speaker_name;
  // The stable id and source have no part of their own, so a fault in either is reported as the
  // line.
  if (!base::is_valid_utf8(stable_id) || !base::is_valid_utf8(source)) return UnreadablePart::transcript_line;
  return std::nullopt;
}

Result<std::optional<UnreadablePart>> recording_unreadable_part(store::Connection& db, std::int64_t recording) {
  // A recording the index holds passages of was read whole when it was indexed (one it cannot read has
  // them taken out): its rows need no second reading, which would grow with the recording.
  {
    auto indexed = TRY(db.prepare("SELECT 1 FROM index_chunk_rows WHERE session_id = ?1 LIMIT 1"));
    TRY(indexed.bind(1, recording));
    if (TRY(indexed.step())) return std::optional<UnreadablePart>();
  }
  {
    auto title = TRY(db.prepare("SELECT title FROM sessions WHERE id = ?1"));
    TRY(title.bind(1, recording));
    // Without a session row the answer is the same as for a readable recording.
    if (!TRY(title.step())) return std::optional<UnreadablePart>();
    if (auto part = unreadable_title(title.column_optional_text(0))) return part;
  }
  // Ties on start_ms are broken by idx and then id, so the fault reported first does not vary
  // between calls.
  auto rows = TRY(db.prepare("SELECT stable_id, source, speaker, text FROM utterances WHERE session_id = ?1 "
                                "ORDER BY start_ms, idx, id"));
  TRY(rows.bind(1, recording));
  while (TRY(rows.step())) {
    // Column numbers follow the SELECT list, and a null speaker passes the check.
    if (auto part = unreadable_row(rows.column_text(0), rows.column_text(1), rows.column_optional_text(2),
                                   rows.column_text(3)))
      return part;
  }
  return std::optional<UnreadablePart>();
}

}  // namespace corvalune::search::index
