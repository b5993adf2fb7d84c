/*
 * Packs a search and its reply sender into one worker message.
 */
#include "search_index/worker.h"

namespace corvalune::search_index {

HitsReply request(SearchWorker* worker, std::string_view text, std::vector<std::string> recording_ids,
                  std::size_t limit) {
  return ask<HitsReply>(worker, [&](ReplySender<HitsReply> reply) -> SearchWorkerMessage {
    // The message owns its text, so it doesn't depend on the caller's view.
    return Request{std::string(text), std::move(recording_ids), limit, std::move(reply)};
  });
}

}  // namespace corvalune::search_index
