#include "store/recording_collaborators.h"

#include "lib/command_dispatch.h"
#include "search_index/worker.h"
#include "store/store_handle.h"
#include "workflows/forget_recording.h"

namespace corvalune::store {

Result<std::string> forget_recording_in_workflows(std::string_view bookkeeping, std::int64_t recording) {
  return workflows::forget_recording(bookkeeping, recording);
}

void workflows_after_recording_deleted(lib::App&) {}

void start_backlog_catchup(lib::App&) {}

Result<SearchBacklog> search_backlog_status(StoreHandle& store) {
  auto db = TRY(store.connection());
  auto read = [&]() -> Result<SearchBacklog> {
    auto counts =
        TRY(db->prepare("SELECT (SELECT COUNT(*) FROM index_outbox), "
                        "(SELECT COUNT(*) FROM sessions s WHERE EXISTS (SELECT 1 FROM utterances u WHERE "
                        "u.session_id = s.id))"));
    SearchBacklog backlog;
    if (TRY(counts.step())) {
      backlog.pending = counts.column_int64(0);
      backlog.total = counts.column_int64(1);
    }
    return backlog;
  };
  auto backlog = read();
  if (!backlog) return fail("read transcript search backlog: " + backlog.error());
  backlog->available = store.has_search_worker();
  backlog->ready = backlog->available && backlog->pending == 0;
  return backlog;
}

Result<std::vector<TranscriptReplyRow>> search_transcript_passages(StoreHandle&, std::string_view,
                                                                   std::uint32_t) {
  return fail(std::string(search_index::kWorkerNotRunning));
}

Result<std::string> meeting_people_json(Connection&) {
  return fail(std::string(lib::kNotBuiltText));
}

Result<std::string> saved_summary_view_json(StoreHandle&, std::int64_t) {
  return fail(std::string(lib::kNotBuiltText));
}

}  // namespace corvalune::store
