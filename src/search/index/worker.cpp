/*
 * Turns requests to the search worker into blocking calls: each builds a message around a reply
 * sender, and ask sends it and waits. Messages own copies of their texts, because a wait can time
 * out while the worker still holds the request.
 */
#include "search/index/worker.h"

#include "store/store_handle.h"

namespace corvalune::search::index {

SearchWorker* running_worker(const store::StoreHandle& store) {
  // The cast is unchecked, so the store must hold a SearchWorker or null here.
  return static_cast<SearchWorker*>(store.search_worker());
}

VectorReply embed_query(SearchWorker* worker, std::string_view text) {
  return ask<VectorReply>(worker, [&](ReplySender<VectorReply> reply) -> SearchWorkerMessage {
    return EmbedQuery{std::move(reply), std::string(text)};
  });
}

HitsReply request(SearchWorker* worker, std::string_view text, std::vector<std::string> recording_ids,
                  std::size_t limit) {
  return ask<HitsReply>(worker, [&](ReplySender<HitsReply> reply) -> SearchWorkerMessage {
    return ScopedEvidence{std::move(reply), std::string(text), std::move(recording_ids), limit};
  });
}

std::vector<std::string> search_worker_filter_terms(SearchWorker* worker,
                                                    const std::vector<std::string>& terms) {
  if (worker == nullptr || worker->stopping() || terms.empty()) return {};
  auto counts = ask<WordCountsReply>(worker, [&](ReplySender<WordCountsReply> reply) -> SearchWorkerMessage {
    return TermCounts{std::move(reply), terms, true};
  });
  // With no documents, zero counts would make each term look unspoken; the size check keeps
  // counts[i] in range.
  if (!counts || counts->document_count == 0 || counts->counts.size() != terms.size()) return {};
  std::vector<std::string> unspoken;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // Counts of 3 and 0 for two terms return only the second.
    if (counts->counts[i] == 0) unspoken.push_back(terms[i]);
  }
  return unspoken;
}

}  // namespace corvalune::search::index
