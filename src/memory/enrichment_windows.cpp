/*
 * Keeps the per-window outcomes of a pass in memory_enrichment_windows: one function reads the
 * indexes already recorded, the other writes a window's row under a revision test. Each call takes
 * its own connection from the store, so nothing is held between the two.
 */
#include "memory/enrichment_windows.h"

#include "base/text.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::memory {
namespace {

// The first `limit` characters (Unicode scalar values) of a text.
std::string first_characters(std::string_view text, std::size_t limit) {
  // Counts characters and not bytes, so a cut cannot split a multi-byte one: at a limit of 240,
  // 300 two-byte letters (600 bytes) become 240 letters (480 bytes).
  if (base::scalar_count(text) <= limit) return std::string(text);
  auto scalars = base::decode_utf8(text);
  scalars.resize(limit);
  return base::encode_utf8(scalars);
}

}  // namespace

Result<std::set<std::int64_t>> recorded_windows(store::StoreHandle& store, std::int64_t session_id,
                                                std::string_view pass) {
  auto db = TRY(store.connection());
  auto rows =
      TRY(db->prepare("SELECT window_index FROM memory_enrichment_windows WHERE session_id=?1 AND pass=?2"));
  TRY(rows.bind_all(session_id, pass));
  std::set<std::int64_t> windows;
  while (TRY(rows.step())) windows.insert(rows.column_int64(0));
  return windows;
}

Result<void> record_window(store::StoreHandle& store, const WindowRecord& record) {
  auto db = TRY(store.connection());
  // One statement: the revision test and the write cannot be separated by another writer.
  auto insert = TRY(db->prepare(
      "INSERT OR REPLACE INTO memory_enrichment_windows(session_id,pass,window_index,first_row,last_row,"
      "source_revision,protocol,outcome,attempts,facts,detail) "
      "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11 "
      "WHERE COALESCE((SELECT source_revision FROM memory_session_versions WHERE session_id=?1),0)=?6"));
  // ?1 and ?6 serve both as stored columns and in the revision test. A recording without a version
  // row counts as revision 0, so a record made at revision 0 is still written.
  TRY(insert.bind_all(record.session_id, record.pass, record.window_index, record.first_row, record.last_row,
                      record.source_revision, record.protocol, record.outcome, record.attempts, record.facts,
                      first_characters(record.detail, kDetailCharacters)));
  TRY(insert.execute());
  return ok();
}

}  // namespace corvalune::memory
