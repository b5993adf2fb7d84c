#pragma once
// The saved-recording commands' calls into subsystems that are not part of this build yet. Each
// function below does the store's share of the work now and names what it stands for; when the
// subsystem arrives, its body becomes a call into it and the commands stay as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/passage_rows.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::recordings {

using store::Connection;
using store::StoreHandle;
using store::TranscriptReplyRow;

// Stands for the workflow steps after a deletion (cancel a pending follow-up detection, reload the
// workflow settings, emit the workflows event, reschedule the follow-up reminder). Nothing to do yet.
void workflows_after_recording_deleted();

// The transcript search's passage request over the whole history (mcp::search_worker_request): the best
// passages first, at most `limit`.
Result<std::vector<TranscriptReplyRow>> search_transcript_passages(StoreHandle& store, std::string_view query,
                                                                   std::uint32_t limit);

// Stands for meeting_people::collect_people written as the command's JSON list; the caller holds the
// connection lock. Not built yet: answers the dispatcher's not-built text.
Result<std::string> meeting_people_json(Connection& db);

// The recording's saved summary view as JSON ("null" when the recording does not exist).
Result<std::string> saved_summary_view_json(StoreHandle& store, std::int64_t recording);

}  // namespace corvalune::recordings
