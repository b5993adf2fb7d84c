/*
 * Forwards the saved-recording commands' outside calls to the search, people and summary modules,
 * so that the command code includes none of their headers for these calls. The two JSON helpers
 * pass a failed read on before any JSON is built; the search result is returned unchanged.
 */
#include "recordings/collaborators.h"

#include "meeting_people/people.h"
#include "search/transcripts/transcript_search.h"
#include "store/store_handle.h"
#include "summary/view.h"

namespace corvalune::recordings {

Result<std::vector<TranscriptReplyRow>> search_transcript_passages(StoreHandle& store, std::string_view query,
                                                                   std::uint32_t limit) {
  return search::transcripts::search_worker_request(store, query, limit);
}

Result<std::string> meeting_people_json(Connection& db) {
  return meeting_people::people_json(TRY(meeting_people::collect_people(db)));
}

Result<std::string> saved_summary_view_json(StoreHandle& store, const summary::Summaries& summaries,
                                            std::int64_t recording) {
  return summary_templates::view_json(
      TRY(summary_templates::saved_summary_view(store, summaries, recording)));
}

}  // namespace corvalune::recordings
