/*
 * Fills a new store with generated recordings, has the search worker index them and returns only
 * when the outbox is empty, so a benchmark starts on a finished index. The constructor drives
 * this: write_history commits every row first, the embedder gets its answers next, and only then
 * does the worker start and the clock run. The text comes from the shape's two functions, which
 * may draw on shared state, so the order of calls is part of what makes a history repeatable.
 * percentile and time_rounds need no store and only measure.
 */
#include "support/indexed_history.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "search/index/index_worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/embedding_answers.h"

namespace corvalune::bench {

HistoryShape discussed_history(int recordings) {
  // Shared by pointer because a std::function may be copied: every copy of the lambda then draws
  // on from one sequence instead of restarting a copy of it.
  auto seed = std::make_shared<Sequence>(7);
  return {
      .recordings = recordings,
      .utterances_per_recording = 40,
      .recording =
          [](int r) {
            return RecordingRow{
                .title = fmt::format("Meeting {}", r), .summary = std::nullopt, .calendar_participants = std::nullopt};
          },
      .utterance =
          [seed](int r, int i) {
            // Even rows are Bo's and odd ones Ana's. The two topics are drawn separately, so a
            // line can name the same one twice.
            return SpokenRow{i % 2 ? "Ana" : "Bo",
                             fmt::format("In meeting {} line {} we discussed the {} and the {} plan, the release "
                                         "notes and the security audit.",
                                         r, i, seed->pick(kDiscussedTopics), seed->pick(kDiscussedTopics))};
          },
  };
}

namespace {

// Writes the shape's recordings, then the given ones; answers the ids of the given ones.
std::vector<std::int64_t> write_history(store::StoreHandle& store, const HistoryShape& shape,
                                        const std::vector<GivenRecording>& given_recordings) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  auto session = must(db->prepare(
      "INSERT INTO sessions(started_at, ended_at, title, summary, calendar_participants) VALUES (?1, ?2, ?3, ?4, ?5)"));
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
  for (int r = 1; r <= shape.recordings; ++r) {
    // Recording 1 starts at 1,600,007,200 and ends 3,600 s later, which leaves an hour free before
    // recording 2.
    const std::int64_t started = 1'600'000'000 + std::int64_t{r} * 7200;
    const RecordingRow recording = shape.recording(r);
    session.reset();
    must(session.bind_all(started, started + 3600, recording.title, recording.summary,
                          recording.calendar_participants));
    must(session.execute());
    // Read before the utterances go in, since each of their inserts changes the connection's last
    // row id.
    const std::int64_t id = db->last_insert_rowid();
    for (int i = 0; i < shape.utterances_per_recording; ++i) {
      const SpokenRow row = shape.utterance(r, i);
      utterance.reset();
      // Row 2 runs from 14,000 to 20,000 ms, a second short of row 3, and its ts is the start plus
      // 14 s.
      must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), std::int64_t{i} * 7000,
                              std::int64_t{i} * 7000 + 6000, started + i * 7, row.speaker, row.text));
      must(utterance.execute());
    }
  }
  std::vector<std::int64_t> given_ids;
  // A statement of its own because given rows bind their source, which the generated ones fix as
  // 'system'.
  auto placed = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const GivenRecording& given : given_recordings) {
    session.reset();
    must(session.bind_all(given.started_at, given.ended_at, given.row.title, given.row.summary,
                          given.row.calendar_participants));
    must(session.execute());
    const std::int64_t id = db->last_insert_rowid();
    given_ids.push_back(id);
    std::int64_t idx = 0;
    for (const TranscriptRow& row : given.transcript) {
      placed.reset();
      // The division drops the part of a second: a row at 6,999 ms gets the recording's start plus
      // 6.
      must(placed.bind_all(id, idx++, row.stable_id, row.source, row.start_ms, row.end_ms,
                           given.started_at + row.start_ms / 1000, row.speaker, row.text));
      must(placed.execute());
    }
  }
  must(db->execute_batch("COMMIT"));
  return given_ids;
}

}  // namespace

IndexedHistory::IndexedHistory(const HistoryShape& shape, const std::vector<GivenRecording>& given) {
  store_ = must(store::StoreHandle::open(folder_.path()));
  given_ids_ = write_history(*store_, shape, given);
  testing::answer_embeddings(embedder_);

  // The worker starts by indexing what the outbox holds: every generated recording.
  const std::filesystem::path model = CORVALUNE_SEARCH_MODEL_DIR;
  const auto start = Clock::now();
  must(store_->replace_search_worker(must(search::index::start_worker(
      store_->database_path(), store_->search_index_dir(),
      {CORVALUNE_SEARCH_CORE_LIBRARY, {model, model / "tokenizer.model"}, embedder_}))));
  for (;;) {
    {
      // The connection lives in this inner block, so it is given back before the sleep and not
      // held while the worker writes.
      auto db = must(store_->connection());
      if (must(search::index::outbox_count(*db)) == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  indexing_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
}

// Defined here, where StoreHandle is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
IndexedHistory::~IndexedHistory() = default;

// Takes a copy, so sorting leaves the caller's figures in call order. With 200 figures and q =
// 0.95 the rank is 189.05, so index 189 is returned.
double percentile(std::vector<double> figures, double q) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  return figures[static_cast<std::size_t>(q * static_cast<double>(figures.size() - 1))];
}

std::vector<double> time_rounds(int rounds, const std::function<void()>& step) {
  std::vector<double> millis;
  millis.reserve(static_cast<std::size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    step();
    millis.push_back(millis_since(start));
  }
  return millis;
}

}  // namespace corvalune::bench
