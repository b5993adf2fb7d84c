/*
 * Fills a store through plain SQL so that a test decides which recordings, utterances and chunk
 * rows exist. The constructor's start hook supplies a ScriptedWorker and keeps a pointer to it, so
 * a test scripts the very worker its store talks to. A recording is added first, because
 * utterances and chunks are stored under its row id.
 */
#include "passages/passage_fixture.h"

#include "store/sqlite.h"

namespace corvalune::testing {
namespace {

// ASSERT_* returns from this function only, so a failed statement marks the test as failed while
// the caller carries on.
void run(store::StoreHandle& handle, const std::string& sql, auto... values) {
  auto db = handle.connection();
  ASSERT_TRUE(db) << db.error();
  auto statement = (*db)->prepare(sql);
  ASSERT_TRUE(statement) << statement.error();
  ASSERT_TRUE(statement->bind_all(values...));
  auto done = statement->execute();
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

}  // namespace

PassageStore::PassageStore() {
  store::StoreOpenOptions options;
  options.start_search_worker =
      [this](const std::filesystem::path&,
             const std::filesystem::path&) -> Result<std::unique_ptr<store::SearchWorker>> {
    auto worker = std::make_unique<ScriptedWorker>();
    // Taken before ownership passes to the store; worker() depends on this hook having run.
    worker_ = worker.get();
    return worker;
  };
  auto opened = store::StoreHandle::open(dir_.path(), std::move(options));
  if (!opened) throw std::runtime_error("open the store: " + opened.error().message());
  store_ = std::move(*opened);
}

std::int64_t PassageStore::add_recording(std::optional<std::string> title, std::int64_t started_at) {
  // ?1 is both start and end, so the recording is finished and has no length.
  run(*store_, "INSERT INTO sessions(started_at, ended_at, title) VALUES(?1, ?1, ?2)", started_at, title);
  auto db = store_->connection();
  return db ? (*db)->last_insert_rowid() : 0;
}

void PassageStore::add_utterance(std::int64_t recording, const std::string& stable_id,
                                 const std::string& text, std::int64_t start_ms,
                                 std::optional<std::string> speaker) {
  // ?2 is both idx and start_ms, and the end is 500 ms later: 1200 gives 1700.
  run(*store_,
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES(?1, ?2, ?3, 'system', ?2, ?2 + 500, 1700000000, ?4, ?5)",
      recording, start_ms, stable_id, speaker, text);
}

void PassageStore::add_chunk(const std::string& chunk_id, std::int64_t recording,
                             const std::vector<ChunkRow>& rows) {
  std::int64_t position = 0;
  for (const ChunkRow& row : rows) {
    run(*store_,
        "INSERT INTO index_chunk_rows(chunk_id, session_id, row_position, stable_id, word_start, word_end) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
        chunk_id, recording, position++, row.stable_id, row.word_start, row.word_end);
  }
}

void PassageStore::add_chunk_utterance(std::int64_t recording, const std::string& name,
                                       const std::string& text) {
  add_utterance(recording, name, text);
  // Word 0 up to 1, end excluded: the first word, however long the text.
  add_chunk(name, recording, {{name, 0, 1}});
}

std::vector<std::string> chunk_ids(const std::vector<discover::TranscriptPassage>& passages) {
  std::vector<std::string> ids;
  for (const auto& passage : passages) ids.push_back(passage.chunk_id);
  return ids;
}

}  // namespace corvalune::testing
