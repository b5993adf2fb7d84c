/*
 * Creates a store in a temporary folder, writes recordings into its tables with plain SQL and runs
 * the index worker on the same database. Rows queued before start_worker wait in index_outbox;
 * draining wakes the worker and polls that table until it is empty, so a worker must have been
 * started first.
 */
#include "search_index/index_fixture.h"

#include <gtest/gtest.h>

#include "support/store_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {

search::index::WorkerSetup standin_setup(search::embedding::Embedder& embedder) {
  const std::filesystem::path model = CORVALUNE_SEARCH_MODEL_DIR;
  return {CORVALUNE_SEARCH_CORE_LIBRARY, {model, model / "tokenizer.model"}, embedder};
}

IndexFixture::IndexFixture() {
  store_ = open_store(temp_.path());
  answer_embeddings(embedder_);
}

// The worker goes first, while the store and the embedder it was set up with still exist.
IndexFixture::~IndexFixture() {
  worker_.reset();
}

std::int64_t IndexFixture::add_recording(const std::string& title, const std::vector<std::string>& texts) {
  auto db = store_->connection();
  EXPECT_TRUE(db);
  auto insert = (*db)->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES (1700000000, 1700000600, ?1)");
  EXPECT_TRUE(insert && insert->bind(1, title) && insert->execute());
  // Read before the utterances go in, since each of those inserts would replace the connection's
  // last row id.
  const std::int64_t id = (*db)->last_insert_rowid();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto row = (*db)->prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES (?1, ?2, ?3, 'system', ?4, ?5, 1700000000, 'S1', ?6)");
    // Lines start a second apart and last 900 ms: the third (i = 2) is "u2", from 2000 to 2900.
    EXPECT_TRUE(row && row->bind_all(id, static_cast<std::int64_t>(i), "u" + std::to_string(i),
                                     static_cast<std::int64_t>(i * 1000), static_cast<std::int64_t>(i * 1000 + 900),
                                     texts[i]) &&
                row->execute());
  }
  return id;
}

void IndexFixture::execute(const std::string& sql) {
  auto db = store_->connection();
  ASSERT_TRUE(db);
  auto done = (*db)->execute_batch(sql);
  ASSERT_TRUE(done) << done.error();
}

std::int64_t IndexFixture::count(const std::string& sql) {
  auto db = store_->connection();
  EXPECT_TRUE(db);
  return query_int(**db, sql);
}

void IndexFixture::start_worker(search::index::EmbeddingBackoff backoff) {
  auto setup = standin_setup(embedder_);
  setup.backoff = backoff;
  auto started = search::index::start_worker(database(), index_dir(), setup);
  ASSERT_TRUE(started) << started.error();
  worker_ = std::move(*started);
  ASSERT_TRUE(drain());
}

bool IndexFixture::drain() {
  worker_->notify_outbox_changed();
  // False if rows are still queued after thirty seconds.
  return eventually([&] { return count("SELECT COUNT(*) FROM index_outbox") == 0; }, std::chrono::seconds(30));
}

}  // namespace corvalune::testing
