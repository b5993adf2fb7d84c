/*
 * Joins the store to the workflows and search modules by forwarding calls and handing back their
 * results, errors included. The two JSON views return a failure instead of an empty document.
 */
#include "store/recording_collaborators.h"

#include "lib/command_dispatch.h"
#include "mcp/transcript_search.h"
#include "store/store_handle.h"
#include "workflows/forget_recording.h"

namespace corvalune::store {

// Fits BookkeepingPurge, which delete_saved_recording calls inside its transaction: a failure here
// ends the deletion before the session row is removed.
Result<std::string> forget_recording_in_workflows(std::string_view bookkeeping, std::int64_t recording) {
  return workflows::forget_recording(bookkeeping, recording);
}

void workflows_after_recording_deleted(lib::App&) {}

void start_backlog_catchup(lib::App&) {}

Result<std::vector<TranscriptReplyRow>> search_transcript_passages(StoreHandle& store, std::string_view query,
                                                                   std::uint32_t limit) {
  return mcp::search_worker_request(store, query, limit);
}

Result<std::string> meeting_people_json(Connection&) {
  return fail(std::string(lib::kNotBuiltText));
}

Result<std::string> saved_summary_view_json(StoreHandle&, std::int64_t) {
  return fail(std::string(lib::kNotBuiltText));
}

}  // namespace corvalune::store
