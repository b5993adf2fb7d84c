#pragma once
// A transcript search worker that answers from a script and records every request it receives.
//
// It answers on the caller's thread, inside send(): lexical searches from hits scripted per search text
// (and, optionally, per recording list), word counts from a document count and per-word counts,
// similarity requests from replies scripted per text, whole-history searches and query embeddings from
// replies scripted per text, text analysis and highlighting from scripted functions (by default: the
// lower-cased word runs of each text, and no highlighted ranges). Each kind of request can instead be
// refused (the worker is not running), dropped unanswered (the worker stopped) or held unanswered (the
// caller's reply limit passes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "search/index/worker.h"
#include "store/search_words.h"

namespace corvalune::testing {

using search::index::SearchHit;

// A lexical hit with the given chunk id and score.
inline SearchHit hit(std::string chunk_id, float score = 1.0f) {
  return SearchHit{std::move(chunk_id), score};
}
// A semantic hit with the given chunk id.
inline SearchHit semantic_hit(std::string chunk_id, float score = 1.0f) {
  return SearchHit{std::move(chunk_id), score, SearchHit::Kind::semantic};
}

class ScriptedWorker final : public search::index::SearchWorker {
 public:
  enum class Kind { search, count_words, similar, hybrid, analyze, highlight, embed };
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  enum class Behaviour { answer, refuse, drop_reply, hold_reply };

  struct Recorded {
    Kind kind = Kind::search;
    std::string text;                 // search, similarity and embedding text; highlight terms
    std::vector<std::string> values;  // recording ids of a search, words of a word count, analysed or
                                      // highlighted texts
    std::size_t limit = 0;
    bool spoken = false;
  };

  // --- Script ---

  // Hits of a lexical search of `text`, whatever recordings it is restricted to.
  void on_search(const std::string& text, std::vector<SearchHit> hits) {
    searches_[{text, std::nullopt}] = search::index::HitsReply(std::move(hits));
  }
  // Hits of a search of `text` restricted to exactly `recording_ids`; preferred over the rule above.
  void on_search(const std::string& text, std::vector<std::string> recording_ids,
                 std::vector<SearchHit> hits) {
    searches_[{text, std::move(recording_ids)}] = search::index::HitsReply(std::move(hits));
  }
  void fail_search(const std::string& text, std::string error) {
    searches_[{text, std::nullopt}] = search::index::HitsReply(fail(uncoded, std::move(error)));
  }
  void on_similar(const std::string& text, search::index::HitsReply reply) {
    similar_[text] = std::move(reply);
  }
  void on_hybrid(const std::string& text, search::index::HitsReply reply) { hybrid_[text] = std::move(reply); }
  void on_embed(const std::string& text, search::index::VectorReply reply) {
    embeddings_[text] = std::move(reply);
  }
  // How the worker analyses one text into index terms; fail_analysis makes it answer every analysis
  // request with the error instead.
  void set_analyzer(std::function<std::vector<std::string>(const std::string&)> analyzer) {
    analyzer_ = std::move(analyzer);
  }
  void fail_analysis(std::string error) { analysis_error_ = std::move(error); }
  // The byte ranges of one text for the term string.
  void set_highlighter(std::function<Spans(const std::string& text, const std::string& terms)> highlighter) {
    highlighter_ = std::move(highlighter);
  }
  void set_documents(std::uint64_t documents) { documents_ = documents; }
  void set_count(const std::string& word, std::uint64_t count) { counts_[word] = count; }
  void set_behaviour(Kind kind, Behaviour behaviour) { behaviours_[kind] = behaviour; }
  void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }

  // --- Record ---

  const std::vector<Recorded>& requests() const { return requests_; }
  std::vector<Recorded> requests_of(Kind kind) const {
    std::vector<Recorded> found;
    for (const Recorded& request : requests_) {
      if (request.kind == kind) found.push_back(request);
    }
    return found;
  }
  // The texts of the lexical searches, in order.
  std::vector<std::string> searched_texts() const {
    std::vector<std::string> texts;
    for (const Recorded& request : requests_of(Kind::search)) texts.push_back(request.text);
    return texts;
  }
  int outbox_wakes() const { return outbox_wakes_; }

  // --- Worker ---

  bool send(search::index::SearchWorkerMessage message) override {
    return std::visit([this](auto& item) { return take(item); }, message);
  }
  std::chrono::milliseconds reply_limit() const override { return reply_limit_; }

 private:
  using SearchKey = std::pair<std::string, std::optional<std::vector<std::string>>>;

  Behaviour behaviour(Kind kind) const {
    auto found = behaviours_.find(kind);
    return found == behaviours_.end() ? Behaviour::answer : found->second;
  }

  // Applies the behaviour of `kind` to a reply; true when the message counts as sent.
  template <class Reply>
  bool settle(Kind kind, search::index::ReplySender<Reply>& sender, Reply reply) {
    switch (behaviour(kind)) {
      case Behaviour::refuse:
        return false;
      case Behaviour::drop_reply:
        return true;  // the sender dies unanswered
      case Behaviour::hold_reply:
        held_.emplace_back(std::make_shared<search::index::ReplySender<Reply>>(std::move(sender)));
        return true;
      case Behaviour::answer:
        break;
    }
    sender.send(std::move(reply));
    return true;
  }

  bool take(search::index::OutboxChanged&) {
    ++outbox_wakes_;
    return true;
  }
  // Requests this fake does not script are refused, as by a worker that is not running.
  template <class Other>
  bool take(Other&) {
    return false;
  }

  bool take(search::index::ScopedEvidence& message) {
    requests_.push_back({Kind::search, message.text, message.recording_ids, message.limit, false});
    auto found = searches_.find({message.text, message.recording_ids});
    if (found == searches_.end()) found = searches_.find({message.text, std::nullopt});
    search::index::HitsReply reply = found == searches_.end() ? search::index::HitsReply() : found->second;
    if (reply && reply->size() > message.limit) reply->resize(message.limit);
    return settle(Kind::search, message.reply, std::move(reply));
  }

  bool take(search::index::TermCounts& message) {
    requests_.push_back({Kind::count_words, {}, message.terms, 0, message.spoken});
    search::index::WordCounts counts{documents_, {}};
    for (const std::string& word : message.terms) {
      auto found = counts_.find(word);
      counts.counts.push_back(found == counts_.end() ? 0 : found->second);
    }
    return settle(Kind::count_words, message.reply, search::index::WordCountsReply(std::move(counts)));
  }

  bool take(search::index::SemanticEvidence& message) {
    requests_.push_back({Kind::similar, message.text, {}, message.limit, false});
    auto found = similar_.find(message.text);
    search::index::HitsReply reply = found == similar_.end() ? search::index::HitsReply() : found->second;
    if (reply && reply->size() > message.limit) reply->resize(message.limit);
    return settle(Kind::similar, message.reply, std::move(reply));
  }

  bool take(search::index::HybridSearch& message) {
    requests_.push_back({Kind::hybrid, message.text, {}, message.limit, false});
    auto found = hybrid_.find(message.text);
    search::index::HitsReply reply = found == hybrid_.end() ? search::index::HitsReply() : found->second;
    if (reply && reply->size() > message.limit) reply->resize(message.limit);
    return settle(Kind::hybrid, message.reply, std::move(reply));
  }

  bool take(search::index::EmbedQuery& message) {
    requests_.push_back({Kind::embed, message.text, {}, 0, false});
    auto found = embeddings_.find(message.text);
    search::index::VectorReply reply =
        found == embeddings_.end() ? search::index::VectorReply() : found->second;
    return settle(Kind::embed, message.reply, std::move(reply));
  }

  bool take(search::index::Analyze& message) {
    requests_.push_back({Kind::analyze, {}, message.texts, 0, false});
    if (analysis_error_) {
      return settle(Kind::analyze, message.reply,
                    search::index::TermListsReply(fail(uncoded, *analysis_error_)));
    }
    std::vector<std::vector<std::string>> lists;
    for (const std::string& text : message.texts) lists.push_back(analyzer_(text));
    return settle(Kind::analyze, message.reply, search::index::TermListsReply(std::move(lists)));
  }

  bool take(search::index::Highlight& message) {
    requests_.push_back({Kind::highlight, message.query, message.texts, 0, false});
    std::vector<Spans> lists;
    for (const std::string& text : message.texts) lists.push_back(highlighter_(text, message.query));
    return settle(Kind::highlight, message.reply, search::index::SpanListsReply(std::move(lists)));
  }

  std::map<std::string, search::index::HitsReply> hybrid_;
  std::map<std::string, search::index::VectorReply> embeddings_;
  std::function<std::vector<std::string>(const std::string&)> analyzer_ = store::lower_case_word_runs;
  std::optional<std::string> analysis_error_;
  std::function<Spans(const std::string&, const std::string&)> highlighter_ =
      [](const std::string&, const std::string&) { return Spans{}; };
  std::map<SearchKey, search::index::HitsReply> searches_;
  std::map<std::string, search::index::HitsReply> similar_;
  std::map<std::string, std::uint64_t> counts_;
  std::uint64_t documents_ = 0;
  std::map<Kind, Behaviour> behaviours_;
  std::chrono::milliseconds reply_limit_ = search::index::kReplyLimit;
  std::vector<Recorded> requests_;
  std::vector<std::shared_ptr<void>> held_;  // replies kept unanswered until the worker goes away
  int outbox_wakes_ = 0;
};

}  // namespace corvalune::testing
