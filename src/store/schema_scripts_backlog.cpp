// What keeps the background work over a large history cheap to look at: the counts the storage report
// shows, kept by triggers as the rows they count change, and the queue of recordings whose memory
// enrichment has windows left, so the catch-up finds its next recording by an index instead of counting
// every recording's rows and windows.
//
// Both follow tables the store itself derives (the search queue, the line counts, the recordings'
// memory source versions). An import writes those with the triggers on, once per recording, so the
// counts and the queue follow an import as they follow a recording.

#include <string_view>

#include "store/schema.h"

namespace corvalune::store {
namespace {

constexpr std::string_view kBacklogCounts = R"sql(CREATE TABLE IF NOT EXISTS store_counts (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
INSERT OR IGNORE INTO store_counts(name, value) VALUES ('index_queue', 0), ('recordings_with_rows', 0);
CREATE TRIGGER IF NOT EXISTS store_counts_queue_ai AFTER INSERT ON index_outbox BEGIN
  UPDATE store_counts SET value = value + 1 WHERE name = 'index_queue';
END;
CREATE TRIGGER IF NOT EXISTS store_counts_queue_ad AFTER DELETE ON index_outbox BEGIN
  UPDATE store_counts SET value = value - 1 WHERE name = 'index_queue';
END;
CREATE TRIGGER IF NOT EXISTS store_counts_rows_ai AFTER INSERT ON recording_line_counts
WHEN NOT EXISTS (SELECT 1 FROM recording_line_counts WHERE session_id = new.session_id AND speaker <> new.speaker)
BEGIN
  UPDATE store_counts SET value = value + 1 WHERE name = 'recordings_with_rows';
END;
CREATE TRIGGER IF NOT EXISTS store_counts_rows_ad AFTER DELETE ON recording_line_counts
WHEN NOT EXISTS (SELECT 1 FROM recording_line_counts WHERE session_id = old.session_id)
BEGIN
  UPDATE store_counts SET value = value - 1 WHERE name = 'recordings_with_rows';
END;
)sql";

// A finished recording is queued whenever its memory source version moves: the same changes drop its
// enrichment windows. Queued again, it is due at once and its earlier failures are forgotten (the words
// are new). `waiting_for` holds the model whose runs left the recording's windows failed (or its pass
// unfinished): it waits until another model answers or `retry_at` (unix seconds) has passed; '' waits
// for the time alone.
constexpr std::string_view kEnrichmentQueue = R"sql(CREATE TABLE IF NOT EXISTS memory_enrichment_queue (
  session_id INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  ended_at INTEGER NOT NULL,
  source_revision INTEGER NOT NULL,
  waiting_for TEXT,
  retry_at INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS memory_enrichment_due
ON memory_enrichment_queue(ended_at, session_id) WHERE waiting_for IS NULL;
CREATE TRIGGER IF NOT EXISTS memory_enrichment_queue_ai AFTER INSERT ON memory_session_versions BEGIN
  INSERT INTO memory_enrichment_queue(session_id, ended_at, source_revision)
    SELECT id, ended_at, new.source_revision FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL
    ON CONFLICT(session_id) DO UPDATE SET ended_at = excluded.ended_at, source_revision = excluded.source_revision,
      waiting_for = NULL, retry_at = 0, failures = 0;
END;
CREATE TRIGGER IF NOT EXISTS memory_enrichment_queue_au AFTER UPDATE ON memory_session_versions BEGIN
  INSERT INTO memory_enrichment_queue(session_id, ended_at, source_revision)
    SELECT id, ended_at, new.source_revision FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL
    ON CONFLICT(session_id) DO UPDATE SET ended_at = excluded.ended_at, source_revision = excluded.source_revision,
      waiting_for = NULL, retry_at = 0, failures = 0;
END;
)sql";

}  // namespace

namespace schema {

std::string_view backlog_counts_script() {
  return kBacklogCounts;
}

std::string_view enrichment_queue_script() {
  return kEnrichmentQueue;
}

}  // namespace schema
}  // namespace corvalune::store
