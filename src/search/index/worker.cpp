#include "search/index/worker.h"

namespace corvalune::search::index {

VectorReply embed_query(SearchWorker* worker, std::string_view text) {
  return ask<VectorReply>(worker, [&](ReplySender<VectorReply> reply) -> SearchWorkerMessage {
    return EmbedQuery{std::move(reply), std::string(text)};
  });
}

}  // namespace corvalune::search::index

namespace corvalune::search::index {

search::index::HitsReply request(search::index::SearchWorker* worker, std::string_view text,
                                std::vector<std::string> recording_ids, std::size_t limit) {
  using namespace search::index;
  return ask<HitsReply>(worker, [&](ReplySender<HitsReply> reply) -> SearchWorkerMessage {
    return ScopedEvidence{std::move(reply), std::string(text), std::move(recording_ids), limit};
  });
}

}  // namespace corvalune::search::index

namespace corvalune::discover {

std::vector<std::string> search_worker_filter_terms(search::index::SearchWorker* worker,
                                                    const std::vector<std::string>& terms) {
  using namespace search::index;
  if (worker == nullptr || worker->stopping() || terms.empty()) return {};
  auto counts = ask<WordCountsReply>(worker, [&](ReplySender<WordCountsReply> reply) -> SearchWorkerMessage {
    return TermCounts{std::move(reply), terms, true};
  });
  if (!counts || counts->document_count == 0 || counts->counts.size() != terms.size()) return {};
  std::vector<std::string> unspoken;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (counts->counts[i] == 0) unspoken.push_back(terms[i]);
  }
  return unspoken;
}

}  // namespace corvalune::discover
