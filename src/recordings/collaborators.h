#pragma once
// The saved-recording commands' calls outside their own module: the transcript search, the saved summary
// view and the people of the meetings.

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
namespace corvalune::summary {
class Summaries;
}

namespace corvalune::recordings {

using store::Connection;
using store::StoreHandle;
using store::TranscriptReplyRow;

// The transcript search's passage request over the whole history (search::transcripts::search_worker_request): the best
// passages first, at most `limit`.
Result<std::vector<TranscriptReplyRow>> search_transcript_passages(StoreHandle& store, std::string_view query,
                                                                   std::uint32_t limit);

// The people of the saved meetings as the command's JSON list; the caller holds the connection lock.
Result<std::string> meeting_people_json(Connection& db);

// The recording's saved summary view as JSON ("null" when the recording does not exist).
Result<std::string> saved_summary_view_json(StoreHandle& store, const summary::Summaries& summaries,
                                            std::int64_t recording);

}  // namespace corvalune::recordings
