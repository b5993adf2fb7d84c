// The search_transcript command through the command guard, with a store whose search worker is scripted.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_transfer/history_export.h"
#include "history_transfer/history_file/history_import.h"
#include "passages/scripted_worker.h"
#include "recordings/recordings_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;

// Runs the command against a real store in a temporary directory whose search worker is a
// ScriptedWorker. Tests script replies through worker_ and read back the requests that arrived,
// which shows whether a command got as far as the search.
class SearchTranscriptCommand : public RecordingsFixture {
 protected:
  std::shared_ptr<store::StoreHandle> make_store() override {
    store::StoreOpenOptions options;
    options.start_search_worker =
        [this](const std::filesystem::path&,
               const std::filesystem::path&) -> Result<std::unique_ptr<store::SearchWorker>> {
      // The raw pointer is taken before the return hands the worker over. worker_ is therefore
      // null until the store has started its worker, and must not be used once the store has
      // released it.
      auto worker = std::make_unique<ScriptedWorker>();
      worker_ = worker.get();
      return worker;
    };
    auto opened = store::StoreHandle::open(temp_.path(), std::move(options));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::shared_ptr<store::StoreHandle>(std::move(*opened)) : nullptr;
  }

  ScriptedWorker* worker_ = nullptr;  // owned by the store
};

TEST_F(SearchTranscriptCommand, AnswersPassageRowsWithTheirSearchAnnotations) {
  const auto recording = add_recording(1000, {{"a", "Opening words", 0, 900, "Ann"},
                                              {"b", "The café budget is final", 1000, 2000, std::nullopt}});
  // One chunk covers both utterances. word_end is exclusive: 0 to 2 takes both words of the first,
  // 0 to 5 all five of the second. The answer is nevertheless a single row with the times and
  // speaker of 'b', the utterance that contains the query word.
  exec(
      "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
      "VALUES "
      "('c1', " +
      std::to_string(recording) + ", 0, 'a', 0, 2), ('c1', " + std::to_string(recording) + ", 1, 'b', 0, 5)");
  worker_->on_hybrid("budget", std::vector<SearchHit>{hit("c1")});
  // Stands in for the worker's highlighter and reports byte offsets, as std::string::find does. In
  // "The café budget is final" the match is at bytes 10 to 16, but the command answers [9,15],
  // because é takes two bytes and counts as one position in the answer.
  worker_->set_highlighter([](const std::string& text, const std::string& terms) {
    const auto at = text.find(terms);
    return at == std::string::npos ? ScriptedWorker::Spans{}
                                   : ScriptedWorker::Spans{{static_cast<std::uint32_t>(at),
                                                            static_cast<std::uint32_t>(at + terms.size())}};
  });

  // The reply is scripted for "budget" without spaces, so this also requires the command to trim
  // the query before it searches.
  EXPECT_EQ(call("search_transcript", R"({"query":"  budget "})"),
            resolved("[{\"session_id\":" + std::to_string(recording) +
                     R"(,"ts":100,"source":"system","start_ms":1000,"end_ms":2000,"speaker":null,)"
                     R"("text":"The café budget is final","search_passage_rank":0,"match_kind":"lexical",)"
                     R"("highlights":[[9,15]]}])"));

  // The limit: 50 by default, at most 500.
  EXPECT_EQ(call("search_transcript", R"({"query":"budget","limit":10000})").ok, true);
  const auto searches = worker_->requests_of(ScriptedWorker::Kind::hybrid);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].limit, 50u);
  EXPECT_EQ(searches[1].limit, 500u);

  // Replaces the earlier reply with a chunk that has no row in index_chunk_rows. The whole command
  // is rejected instead of answering an empty list.
  worker_->on_hybrid("budget", search::index::HitsReply(std::vector<SearchHit>{hit("gone")}));
  EXPECT_EQ(call("search_transcript", R"({"query":"budget"})"),
            rejected("Transcript search index returned an unmapped chunk: gone"));
}

// A pasted document is refused before the search sees it; a long but plausible query is searched.
TEST_F(SearchTranscriptCommand, RefusesAnOverLongQueryWithoutSearching) {
  std::string longest;  // 4,000 characters in 8,000 bytes: counted in characters
  for (int i = 0; i < 4000; ++i) longest += "ü";
  // With the three outer spaces the query has 4,003 characters and is still accepted, so the
  // length is measured after trimming.
  EXPECT_EQ(call("search_transcript", R"({"query":"  )" + longest + R"( "})").ok, true);
  EXPECT_EQ(worker_->requests_of(ScriptedWorker::Kind::hybrid).size(), 1u);

  std::string words;
  for (int i = 0; i < 87'000; ++i) words += "budget ";
  EXPECT_EQ(call("search_transcript", R"({"query":")" + words + R"("})"),
            rejected("The search text is too long: use at most 4,000 characters."));
  // One character past the limit, 4,001 in all, which together with the accepted query above fixes
  // the exact boundary.
  EXPECT_EQ(call("search_transcript", R"({"query":")" + longest + R"(x"})"),
            rejected("The search text is too long: use at most 4,000 characters."));
  // The count is still the one from the accepted query, so neither refused query reached the
  // worker.
  EXPECT_EQ(worker_->requests_of(ScriptedWorker::Kind::hybrid).size(), 1u);
}

// An import holds the store's connection from its first merge to its commit; a search meanwhile reads on
// a connection of its own and answers from what was committed, without waiting for the import.
TEST_F(SearchTranscriptCommand, AnswersFromTheCommittedRowsWhileAnImportHoldsTheStore) {
  const auto recording = add_recording(1000, {{"a", "The budget is final", 0, 900, "Ann"}});
  exec("INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
       "VALUES ('c1', " + std::to_string(recording) + ", 0, 'a', 0, 4)");
  // The reply has to be scripted before the import starts, because the search runs from inside the
  // import's callback.
  worker_->on_hybrid("budget", std::vector<SearchHit>{hit("c1")});

  const auto source_dir = temp_.path() / "source";
  const auto file = temp_.path() / "history.corvalune";
  {
    // The block closes the source store once its history file is written, before the import reads
    // that file.
    auto source = open_store(source_dir);
    execute_sql(*source,
                "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (7, 5000, 8600, 'Imported');"
                "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
                "VALUES (7, 0, 'i', 'system', 0, 900, 5000, 'An imported budget line')");
    ASSERT_TRUE(history_transfer::write_history_file(*source, file, {}));
  }

  // No highlighter is scripted in this test, and the expected row accordingly has no highlights
  // field. The imported line also contains "budget" but must not appear.
  const std::string expected =
      "[{\"session_id\":" + std::to_string(recording) +
      R"(,"ts":100,"source":"system","start_ms":0,"end_ms":900,"speaker":"Ann",)"
      R"("text":"The budget is final","search_passage_rank":0,"match_kind":"lexical"}])";
  std::vector<lib::testing::Answer> during;
  lib::testing::CallProbe probe;
  // The callback runs while the import is in progress, and the import cannot continue until it
  // returns. A search that needed the import's connection could not answer in that time. The wait
  // is bounded at twenty seconds, so such a search leaves the answers empty and the test fails
  // instead of hanging.
  const auto imported = store::transfer::import_history_file(
      *store_, file, [&](const store::transfer::HistoryFileImport&) -> Result<void> {
        handler_(probe.call("search_transcript", "main", R"({"query":"budget"})"));
        during = probe.wait_answers(std::chrono::seconds(20));
        return ok();
      });
  ASSERT_TRUE(imported) << base::error_text(imported.error());
  // The callback returned success, so the import also has to finish and count its recording. The
  // search must not have disturbed it.
  EXPECT_EQ(imported->counters.recordings_added, 1u);
  ASSERT_EQ(during.size(), 1u) << "the search waited for the import";
  EXPECT_EQ(during.front(), resolved(expected));
}

}  // namespace
}  // namespace corvalune::testing
