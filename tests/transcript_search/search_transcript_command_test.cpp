// The search_transcript command through the command guard, with a store whose search worker is scripted.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "passages/scripted_worker.h"
#include "recordings/recordings_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;

class SearchTranscriptCommand : public RecordingsFixture {
 protected:
  std::shared_ptr<store::StoreHandle> make_store() override {
    store::StoreOpenOptions options;
    options.start_search_worker =
        [this](const std::filesystem::path&,
               const std::filesystem::path&) -> Result<std::unique_ptr<store::SearchWorker>> {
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
  exec(
      "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
      "VALUES "
      "('c1', " +
      std::to_string(recording) + ", 0, 'a', 0, 2), ('c1', " + std::to_string(recording) + ", 1, 'b', 0, 5)");
  worker_->on_hybrid("budget", std::vector<SearchHit>{hit("c1")});
  worker_->set_highlighter([](const std::string& text, const std::string& terms) {
    const auto at = text.find(terms);
    return at == std::string::npos ? ScriptedWorker::Spans{}
                                   : ScriptedWorker::Spans{{static_cast<std::uint32_t>(at),
                                                            static_cast<std::uint32_t>(at + terms.size())}};
  });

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

  worker_->on_hybrid("budget", search::index::HitsReply(std::vector<SearchHit>{hit("gone")}));
  EXPECT_EQ(call("search_transcript", R"({"query":"budget"})"),
            rejected("Transcript search index returned an unmapped chunk: gone"));
}

// A pasted document is refused before the search sees it; a long but plausible query is searched.
TEST_F(SearchTranscriptCommand, RefusesAnOverLongQueryWithoutSearching) {
  std::string longest;  // 4,000 characters in 8,000 bytes: counted in characters
  for (int i = 0; i < 4000; ++i) longest += "ü";
  EXPECT_EQ(call("search_transcript", R"({"query":"  )" + longest + R"( "})").ok, true);
  EXPECT_EQ(worker_->requests_of(ScriptedWorker::Kind::hybrid).size(), 1u);

  std::string words;
  for (int i = 0; i < 87'000; ++i) words += "budget ";
  EXPECT_EQ(call("search_transcript", R"({"query":")" + words + R"("})"),
            rejected("The search text is too long: use at most 4,000 characters."));
  EXPECT_EQ(call("search_transcript", R"({"query":")" + longest + R"(x"})"),
            rejected("The search text is too long: use at most 4,000 characters."));
  EXPECT_EQ(worker_->requests_of(ScriptedWorker::Kind::hybrid).size(), 1u);
}

}  // namespace
}  // namespace corvalune::testing
