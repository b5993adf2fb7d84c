// The index worker against a real store and the real search-core stand-in.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "search/core/descriptor.h"
#include "search/index/unreadable.h"
#include "search/index/worker.h"
#include "search_index/index_fixture.h"
#include "store/recording_edits.h"
#include "store/sqlite.h"
#include "support/files.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using search::index::HitsReply;
using search::index::SearchHit;
using search::index::UnreadablePart;
using search::index::recording_unreadable_part;

HitsReply hybrid(search::index::SearchWorker* worker, const std::string& text, std::size_t limit = 10) {
  return search::index::ask<HitsReply>(worker, [&](search::index::ReplySender<HitsReply> reply) {
    return search::index::SearchWorkerMessage(search::index::HybridSearch{std::move(reply), text, limit});
  });
}

std::vector<std::string> lexical_ids(const HitsReply& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : *hits) {
    if (hit.kind == SearchHit::Kind::lexical) ids.push_back(hit.chunk_id);
  }
  return ids;
}

TEST(IndexWorker, IndexesQueuedRecordingsPublishesAndAnswersFromTheIndex) {
  IndexFixture fixture;
  const auto budget = fixture.add_recording("Budget review", {"We should trim the marketing budget", "Agreed"});
  fixture.add_recording("Hiring", {"Two engineers join in March"});
  fixture.start_worker();
  // A request is answered between recordings (another test covers that), so this one waits until both are
  // indexed and the rebuilt index is published.
  ASSERT_TRUE(eventually([&] { return read_file(fixture.index_dir() / "identity").starts_with("ready\n"); },
                         std::chrono::seconds(20)));

  auto hits = hybrid(fixture.worker(), "engineers");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(lexical_ids(hits).empty());
  EXPECT_EQ(lexical_ids(hits).front().rfind(fmt::format("v1:{}:00000:", budget + 1), 0), 0u);

  // Every row of every recording is mapped and has a vector; the rebuilt index is published once drained.
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_chunk_rows"), 3);
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM utterance_vectors WHERE length(vector) = 768 * 4"), 3);
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM chunk_vectors"), 2);
  EXPECT_EQ(read_file(fixture.index_dir() / "identity"),
            "ready\n" + std::string(search::core::index_descriptor()));
}

TEST(IndexWorker, RunsTheStoresHookEachTimeItHasIndexedAndGoesIdle) {
  std::atomic<int> calls{0};
  IndexFixture fixture;
  fixture.start_worker();  // nothing queued: nothing indexed, no call
  fixture.worker()->set_after_indexing([&] { ++calls; });
  fixture.add_recording("Budget review", {"We should trim the marketing budget"});
  ASSERT_TRUE(fixture.drain());
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  fixture.add_recording("Hiring", {"Two engineers join in March"});
  ASSERT_TRUE(fixture.drain());
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

// The embedding commands sent to the capture service, held back until released: declared before the
// fixture, so the sink that fills it never outlives it.
class HeldEmbeddings {
 public:
  void hold(IndexFixture& fixture) {
    fixture.embedder().set_command_sink([this](const std::string& text) -> Result<void> {
      std::lock_guard lock(lock_);
      held_.push_back(text);
      return ok();
    });
  }
  bool any() {
    std::lock_guard lock(lock_);
    return !held_.empty();
  }
  // Answers from now on, and the held commands too.
  void release(IndexFixture& fixture) {
    answer_embeddings(fixture.embedder());
    // Sent outside the lock: sending takes the embedder's own lock, which the sink above is called under.
    const auto taken = [this] {
      std::lock_guard lock(lock_);
      return std::move(held_);
    }();
    for (const auto& command : taken) ASSERT_TRUE(fixture.embedder().send_command(command));
  }

 private:
  std::mutex lock_;
  std::vector<std::string> held_;
};

search::index::WordCountsReply counts_of(search::index::SearchWorker* worker, const std::string& word) {
  auto [sender, receiver] = search::index::make_reply_channel<search::index::WordCountsReply>();
  if (!worker->send(search::index::TermCounts{std::move(sender), {word}, false})) return fail("not sent");
  return receiver.wait(search::index::kReplyLimit);
}

// Holds the worker's embeddings, queues a recording of one row for each title, and waits until the
// worker has asked for the first one's vectors (false when it never does).
[[nodiscard]] bool index_with_embeddings_held(IndexFixture& fixture, HeldEmbeddings& held,
                                              std::initializer_list<const char*> titles) {
  held.hold(fixture);
  for (const char* title : titles) fixture.add_recording(title, {"The budget review"});
  fixture.worker()->notify_outbox_changed();
  return eventually([&] { return held.any(); });
}

// A request that arrives while a recording is being indexed is answered from what is indexed so far while
// the recording's vectors are still being computed: neither that recording nor the ones queued behind it
// hold it up. Once the vectors come, every recording is indexed as usual.
TEST(IndexWorker, AnswersARequestWhileARecordingIsBeingIndexed) {
  HeldEmbeddings held;
  IndexFixture fixture;
  fixture.start_worker();
  ASSERT_TRUE(index_with_embeddings_held(fixture, held, {"First", "Second", "Third"}));

  const auto counts = counts_of(fixture.worker(), "budget");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->document_count, 0u) << "answered before the first recording was in";
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_chunk_rows"), 0);

  held.release(fixture);
  ASSERT_TRUE(fixture.drain());
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_chunk_rows"), 3);
  const auto after = counts_of(fixture.worker(), "budget");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->document_count, 3u);
}

// A recording edited while it is being indexed (its vectors are being computed when the change queues it
// again) is indexed again at once with the change: the superseded work is no problem to pause for or to
// tell, and no vector is kept for a line that has gone.
TEST(IndexWorker, ARecordingChangedWhileItIsIndexedIsIndexedAgainWithoutAPause) {
  struct Case {
    const char* change;
    std::size_t launch_hits;
  };
  for (const Case& c : {Case{"UPDATE utterances SET text = 'The launch plan' WHERE stable_id = 'u0'", 1},
                        Case{"DELETE FROM utterances WHERE stable_id = 'u0'", 0}}) {
    SCOPED_TRACE(c.change);
    HeldEmbeddings held;
    IndexFixture fixture;
    fixture.start_worker();
    ASSERT_TRUE(index_with_embeddings_held(fixture, held, {"Edited"}));
    fixture.execute(c.change);
    ::testing::internal::CaptureStderr();
    held.release(fixture);
    const bool drained = fixture.drain();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(drained);
    EXPECT_EQ(said.find("index paused"), std::string::npos) << said;
    EXPECT_EQ(fixture.worker()->notice().paused, std::nullopt);
    EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "launch")).size(), c.launch_hits);
    EXPECT_TRUE(lexical_ids(hybrid(fixture.worker(), "budget")).empty());
    EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM utterance_vectors"), fixture.count("SELECT COUNT(*) FROM utterances"));
  }
}

// Whether a thread of this process has the name `name`.
bool thread_running(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_file(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

// A request that arrives once a recording's vectors are in, while another writer holds the store (an
// import's full-text rows are written in long transactions), is answered from the index as it stands; the
// recording is published once the store is free.
TEST(IndexWorker, AnswersARequestWhileAnotherWriterHoldsTheStore) {
  HeldEmbeddings held;
  IndexFixture fixture;
  fixture.start_worker();
  ASSERT_TRUE(index_with_embeddings_held(fixture, held, {"First"}));
  auto writer = store::Connection::open(fixture.database().string());
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
  held.release(fixture);
  // The vectors are computed on a thread of their own: once it has gone, only the publishing is left.
  ASSERT_TRUE(eventually([] { return !thread_running("search-embed"); }));

  const auto counts = counts_of(fixture.worker(), "budget");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->document_count, 0u) << "answered before the recording was in";

  ASSERT_TRUE(writer->execute_batch("COMMIT"));
  ASSERT_TRUE(fixture.drain());
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_chunk_rows"), 1);
  const auto after = counts_of(fixture.worker(), "budget");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->document_count, 1u);
}

// A worker stopped while a recording's vectors are being computed stops once they are in.
TEST(IndexWorker, StopsWhileARecordingIsBeingIndexed) {
  HeldEmbeddings held;
  IndexFixture fixture;
  fixture.start_worker();
  ASSERT_TRUE(index_with_embeddings_held(fixture, held, {"First"}));
  fixture.worker()->request_shutdown();
  held.release(fixture);
  ASSERT_TRUE(eventually([&] { return !fixture.worker()->send(search::index::OutboxChanged{}); }));
}

// Forgetting the kept terms (as a bench does before a first search) leaves the answers as they were, and
// what is kept afterwards is kept anew.
TEST(IndexWorker, AnswersTheSameAfterForgettingItsKeptTerms) {
  IndexFixture fixture;
  fixture.start_worker();
  const auto analysed = [&] {
    return search::index::ask<search::index::TermListsReply>(
        fixture.worker(), [&](search::index::ReplySender<search::index::TermListsReply> reply) {
          return search::index::SearchWorkerMessage(
              search::index::Analyze{std::move(reply), {"Budget reviews", "the budget review"}});
        });
  };
  const auto first = analysed();
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->at(0).empty());
  for (int round = 0; round < 2; ++round) {
    fixture.worker()->forget_cached_terms();
    EXPECT_EQ(analysed(), first);
    EXPECT_EQ(analysed(), first);
  }
}

TEST(IndexWorker, FollowsEditsAndDeletionsThroughTheOutbox) {
  IndexFixture fixture;
  const auto id = fixture.add_recording("Weekly", {"The launch moves to Friday"});
  fixture.start_worker();
  ASSERT_EQ(lexical_ids(hybrid(fixture.worker(), "launch")).size(), 1u);

  fixture.execute(fmt::format("UPDATE utterances SET text = 'The release moves to Monday' WHERE session_id = {}", id));
  ASSERT_TRUE(fixture.drain());
  EXPECT_TRUE(lexical_ids(hybrid(fixture.worker(), "launch")).empty());
  EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "release")).size(), 1u);

  fixture.execute(fmt::format("DELETE FROM sessions WHERE id = {}", id));
  ASSERT_TRUE(fixture.drain());
  EXPECT_TRUE(lexical_ids(hybrid(fixture.worker(), "release")).empty());
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_chunk_rows"), 0);
}

// Stored text that is not UTF-8, which the search library refuses, is that recording's failure: it leaves
// the index (its earlier words go too) and is named on the worker's notice, while every other recording is
// indexed and searched and the index is never paused; a repair of the text brings it back.
TEST(IndexWorker, ARecordingWhoseTextCannotBeReadIsLeftOutAloneAndSaidOnIt) {
  struct Case {
    const char* spoil;  // {0}: the recording's id
    const char* why;
    UnreadablePart part;  // what the recording's page is told, read from the store
  };
  const Case cases[] = {
      {"UPDATE utterances SET speaker = CAST(X'53706BFFC080' AS TEXT) WHERE session_id = {0}",
       "its speaker name is not valid UTF-8", UnreadablePart::speaker_name},
      {"UPDATE sessions SET title = CAST(X'5765656BFF' AS TEXT) WHERE id = {0}", "its title is not valid UTF-8",
       UnreadablePart::title},
      {"UPDATE utterances SET text = CAST(X'6C61756E6368FF' AS TEXT) WHERE session_id = {0}",
       "its transcript text is not valid UTF-8", UnreadablePart::transcript_text},
      {"UPDATE utterances SET source = CAST(X'73797374656DFF' AS TEXT) WHERE session_id = {0}",
       "its transcript line is not valid UTF-8", UnreadablePart::transcript_line},
  };
  const auto page_verdict = [](IndexFixture& fixture, std::int64_t recording) {
    auto db = fixture.store().reader();
    EXPECT_TRUE(db.has_value());
    auto part = recording_unreadable_part(**db, recording);
    EXPECT_TRUE(part.has_value());
    return part ? *part : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil);
    IndexFixture fixture;
    const auto weekly = fixture.add_recording("Weekly", {"The launch moves to Friday"});
    fixture.add_recording("Hiring", {"Two engineers join in March"});
    fixture.start_worker();
    ASSERT_EQ(lexical_ids(hybrid(fixture.worker(), "launch")).size(), 1u);

    ::testing::internal::CaptureStderr();
    fixture.execute(fmt::format(fmt::runtime(c.spoil), weekly));
    const bool drained = fixture.drain();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(drained);
    EXPECT_EQ(fixture.worker()->notice().paused, std::nullopt);
    EXPECT_NE(said.find(fmt::format("recording {} left out of transcript search: {}", weekly, c.why)),
              std::string::npos)
        << said;
    EXPECT_EQ(page_verdict(fixture, weekly), c.part);
    EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM index_outbox"), 0);
    EXPECT_TRUE(lexical_ids(hybrid(fixture.worker(), "launch")).empty());
    EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "engineers")).size(), 1u);

    fixture.execute(fmt::format(
        "UPDATE sessions SET title = 'Weekly' WHERE id = {0};"
        "UPDATE utterances SET speaker = 'S1', source = 'system', text = 'The launch moves to Friday' "
        "WHERE session_id = {0}",
        weekly));
    ASSERT_TRUE(fixture.drain());
    EXPECT_EQ(page_verdict(fixture, weekly), std::nullopt);
    EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "launch")).size(), 1u);
  }
}

// A speaker name stored with bad bytes reaches the page repaired ("Tomas" and U+FFFD); renaming the speaker
// the page shows mends the stored rows, says so once, and the recording is searched again.
TEST(IndexWorker, RenamingASpeakerShownRepairedBringsItsRecordingBackIntoSearch) {
  IndexFixture fixture;
  const auto weekly = fixture.add_recording("Weekly", {"The launch moves to Friday", "Fine by me"});
  fixture.start_worker();
  fixture.execute(
      fmt::format("UPDATE utterances SET speaker = CAST(X'546F6D6173FF' AS TEXT) WHERE session_id = {0};"
                  "UPDATE utterances SET speaker = 'Ines' WHERE session_id = {0} AND stable_id = 'u1'",
                  weekly));
  ASSERT_TRUE(fixture.drain());
  ASSERT_TRUE(lexical_ids(hybrid(fixture.worker(), "launch")).empty());

  // What the page was shown, as the command's reply wrote it.
  const auto shown =
      nlohmann::json::parse(base::json::to_compact_string(nlohmann::json("Tomas\xFF"))).get<std::string>();
  ASSERT_EQ(shown, "Tomas\uFFFD");
  ::testing::internal::CaptureStderr();
  auto renamed = store::rename_session_speaker(fixture.store(), weekly, shown, "Tomas");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_NE(said.find(fmt::format("recording {}: a speaker name held bytes that were not valid UTF-8 on 1 "
                                  "transcript lines",
                                  weekly)),
            std::string::npos)
      << said;
  EXPECT_EQ(fixture.count(fmt::format(
                "SELECT COUNT(*) FROM utterances WHERE session_id = {} AND speaker = 'Tomas'", weekly)),
            1);
  ASSERT_TRUE(fixture.drain());
  EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "launch")).size(), 1u);
  // Once mended, the name the page was shown is no speaker of the recording any more.
  auto again = store::rename_session_speaker(fixture.store(), weekly, shown, "Tom");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Speaker not found in this saved session.");
}

TEST(IndexWorker, WithoutEmbeddingsIndexesByWordsSaysWhyAndAddsTheVectorsLater) {
  IndexFixture fixture;
  fixture.start_worker({.first = std::chrono::milliseconds(300), .longest = std::chrono::seconds(1)});
  refuse_embeddings(fixture.embedder());
  const auto retro = fixture.add_recording("Retro", {"What went well", "What did not"});
  ASSERT_TRUE(fixture.drain());

  // Found by its words at once, with no vectors kept, and the reason told.
  EXPECT_EQ(lexical_ids(hybrid(fixture.worker(), "well")).size(), 1u);
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM utterance_vectors"), 0);
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM chunk_vectors"), 0);
  EXPECT_EQ(fixture.worker()->notice().words_only, "The capture service is not running.");
  EXPECT_EQ(fixture.worker()->notice().paused, std::nullopt);

  // Once the capture service embeds again, the next try gives the recording its vectors.
  answer_embeddings(fixture.embedder());
  ASSERT_TRUE(eventually([&] { return fixture.count("SELECT COUNT(*) FROM utterance_vectors") == 2; },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return !fixture.worker()->notice().words_only; }, std::chrono::seconds(20)));
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM chunk_vectors"), 1);

  // A recording indexed by its words before an exit gets its vectors at the next start.
  fixture.stop_worker();
  fixture.execute(fmt::format("DELETE FROM utterance_vectors WHERE session_id = {}", retro));
  fixture.start_worker();
  EXPECT_EQ(fixture.count("SELECT COUNT(*) FROM utterance_vectors"), 2);
}

TEST(IndexWorker, RebuildsWhenTheIndexAndTheDatabaseDisagree) {
  IndexFixture fixture;
  fixture.add_recording("One", {"alpha beta"});
  fixture.add_recording("Two", {"gamma delta"});
  fixture.start_worker();
  ASSERT_TRUE(hybrid(fixture.worker(), "alpha"));
  fixture.stop_worker();

  // A mapping the index never heard of: the counts differ at the next start.
  fixture.execute("INSERT INTO index_chunk_rows VALUES ('v1:1:00099:stray', 1, 0, 'u0', 0, 2)");
  fixture.start_worker();
  EXPECT_EQ(fixture.count("SELECT COUNT(DISTINCT chunk_id) FROM index_chunk_rows"), 2);
  auto hits = hybrid(fixture.worker(), "gamma");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(lexical_ids(hits).size(), 1u);
  // A request is answered between recordings, so the rebuilt index may be published just after it.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(fixture.index_dir() / "identity"); },
                         std::chrono::seconds(20)));
}

TEST(IndexWorker, StartFailsWithTheLibraryMissing) {
  TempDir temp;
  search::embedding::Embedder embedder;
  auto setup = standin_setup(embedder);
  setup.library = temp.path() / "missing.so";
  auto started = search::index::start_worker(temp.path() / "corvalune.db", temp.path() / "search-index", setup);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text().rfind("load " + setup.library.string() + ": ", 0), 0u) << started.error();
}

}  // namespace
}  // namespace corvalune::testing
