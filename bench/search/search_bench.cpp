// Transcript search over histories of 200, 600 and 2,000 recordings (or the sizes given as arguments):
// the application's search (the path of the search command: the index worker's ranking, the transcript
// rows behind each hit, their analysis, the excerpts and highlights) beside the best bare FTS5 query over
// the same documents (the search index's chunks of a few rows each, ranked by FTS5's bm25 with their
// lengths in memory as the search index keeps its own, then the rows behind the best of them) in the same
// run, each as p50 and p95 over the same queries. Every query finds enough words that the lexical ranking
// answers alone, so this is the lexical path.
//
// Both start as a search after indexing does: with their page caches empty and the free heap returned,
// as the application leaves them once indexing ends. The bare query reads through a connection of its
// own and the two take turns query by query: measured second on the store's connection, the bare query
// found the utterance pages the application's searches had read in the cache (its first-time figure was
// that of a warm cache), and a change in the machine's load between the two runs moved the ratio.
//
// The history is generated with the store's triggers on (so its own full-text index holds the same
// text), then the search-core stand-in indexes it; embeddings are answered in process.
//
// Last, searches issued right after a history file of long recordings was imported into an indexed store
// (200 recordings of 500 rows, 100 of 2,000, 25 of 8,000): the worker answers between two recordings, so
// a search waits at most for the indexing of one; each must answer within 100 ms (300 ms behind
// recordings of 8,000 rows) from what is indexed so far, while the index reports that it is still
// indexing. Beside them, the same search once the index has caught up, as the reference.
// Run as `bench_search import`, only this last part runs.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "history_transfer/history_export.h"
#include "history_transfer/history_file/history_import.h"
#include "platform/heap.h"
#include "search/index/worker.h"
#include "search/model/backlog_status.h"
#include "search/transcripts/transcript_search.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

#include "cached_bm25.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;

constexpr int kDefaultSizes[] = {200, 600, 2000};
constexpr int kUtterancesPerRecording = 40;
constexpr std::size_t kLimit = 50;  // the search command's default
constexpr int kRounds = 15;
constexpr double kGoal = 2.0;

// Words of varied frequency: a few common ones, many topic words that recur across recordings.
constexpr const char* kCommon[] = {"budget",  "release",  "customer", "roadmap",   "hiring",
                                   "pricing", "security", "invoice",  "migration", "onboarding"};
constexpr const char* kQueries[] = {"budget",         "release notes",    "customer pricing", "roadmap",
                                    "security audit", "invoice",          "topic17 budget",   "topic300",
                                    "hiring plan",    "migration window", "topic42",          "onboarding"};

bench::HistoryShape history_of(int recordings) {
  auto seed = std::make_shared<bench::Sequence>(42);
  return {
      .recordings = recordings,
      .utterances_per_recording = kUtterancesPerRecording,
      .recording =
          [](int r) {
            return bench::RecordingRow{
                .title = fmt::format("Meeting {}", r), .summary = std::nullopt, .calendar_participants = std::nullopt};
          },
      .utterance =
          [seed](int r, int i) {
            std::string text = fmt::format("In meeting {} line {} we discussed the {} and the {} plan", r, i,
                                           seed->pick(kCommon), seed->pick(kCommon));
            text += fmt::format(" with topic{} and topic{}", seed->next() % 500, seed->next() % 500);
            if (seed->next() % 3 == 0) text += ", then the release notes, the security audit and the migration window";
            return bench::SpokenRow{i % 2 ? "Ana" : "Bo", text + "."};
          },
  };
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
  double first_p50 = 0;  // of the first round alone: each query asked for the first time
  // The same medians by the process's CPU time (the search worker's thread included): the machine the
  // benches run on is shared, and wall time there also counts the waits for a core.
  double cpu_p50 = 0;
  double cpu_first_p50 = 0;
};

// Keeps a value the compiler would otherwise see unused.
void benchmark_keep(std::size_t value) {
  // An empty statement that claims to read the value, as benchmark::DoNotOptimize does.
  asm volatile("" : : "r"(value) : "memory");
}

const char* verdict(double ratio) { return ratio <= kGoal ? "ok" : "MISSED"; }

Percentiles percentiles(const std::vector<double>& millis) {
  return {bench::percentile(millis, 0.50), bench::percentile(millis, 0.95), 0};
}

// The times of one search over the rounds, with their CPU times beside them.
struct Samples {
  std::vector<double> millis;
  std::vector<double> cpu_millis;

  template <class Search>
  void take(Search& search, const char* query) {
    const auto start = Clock::now();
    const double cpu_start = bench::cpu_millis(bench::CpuOf::process);
    const std::size_t found = search(query);
    millis.push_back(bench::millis_since(start));
    cpu_millis.push_back(bench::cpu_millis(bench::CpuOf::process) - cpu_start);
    if (found == 0) bench::stop_run(fmt::format("no result for {}", query));
  }

  // The percentiles, the first `first_round` samples (each query asked for the first time) apart.
  Percentiles percentiles_with_first(std::size_t first_round) const {
    const auto first = [&](const std::vector<double>& figures) {
      return bench::percentile(
          std::vector<double>(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(first_round)),
          0.50);
    };
    Percentiles all = percentiles(millis);
    all.first_p50 = first(millis);
    all.cpu_p50 = bench::percentile(cpu_millis, 0.50);
    all.cpu_first_p50 = first(cpu_millis);
    return all;
  }
};

// Both searches over the same rounds of queries, each query asked of one and then of the other (in turns,
// which first), so that a change in the machine's load during the run falls on both alike.
// `forget` runs before each query of the first round: the application's search then keeps nothing from
// the queries before it (the rows' analysed terms), so each is measured as the first time it is asked.
template <class Application, class Bare, class Forget>
std::pair<Percentiles, Percentiles> measure(Application&& application, Bare&& bare, Forget&& forget) {
  Samples application_samples;
  Samples bare_samples;
  std::size_t first_round = 0;
  bool application_first = true;
  for (int round = 0; round < kRounds; ++round) {
    if (round == 1) first_round = application_samples.millis.size();
    for (const char* query : kQueries) {
      if (round == 0) forget();
      if (application_first) application_samples.take(application, query);
      bare_samples.take(bare, query);
      if (!application_first) application_samples.take(application, query);
      application_first = !application_first;
    }
  }
  return {application_samples.percentiles_with_first(first_round),
          bare_samples.percentiles_with_first(first_round)};
}

// Ends the run unless the bare query's ranking answers every query as FTS5's own bm25() does over the
// same table: every match, with the same score to the bit, in the same order (ties by row id).
void check_same_order_as_bm25(store::Connection& own) {
  auto builtin = must(own.prepare("SELECT rowid, rank FROM chunks WHERE chunks MATCH ?1 ORDER BY rank, rowid"));
  auto cached = must(own.prepare(
      "SELECT rowid, cached_bm25(chunks) AS score FROM chunks WHERE chunks MATCH ?1 ORDER BY score, rowid"));
  for (const char* query : kQueries) {
    builtin.reset();
    cached.reset();
    must(builtin.bind_all(std::string(query)));
    must(cached.bind_all(std::string(query)));
    for (int place = 1;; ++place) {
      const bool more = must(builtin.step());
      if (more != must(cached.step()))
        bench::stop_run(fmt::format("the bare query's ranking finds {} matches than bm25() for \"{}\"",
                                    more ? "fewer" : "more", query));
      if (!more) break;
      if (builtin.column_int64(0) != cached.column_int64(0) || builtin.column_double(1) != cached.column_double(1))
        bench::stop_run(fmt::format(
            "the bare query's ranking differs from bm25() for \"{}\" at match {}: chunk {} scored {} where bm25() "
            "has chunk {} scored {}",
            query, place, cached.column_int64(0), cached.column_double(1), builtin.column_int64(0),
            builtin.column_double(1)));
    }
  }
}

// Indexes a generated history of `recordings` and prints both searches' percentiles and ratios.
void run(int recordings) {
  bench::IndexedHistory history(history_of(recordings));
  store::StoreHandle* store = &history.store();
  fmt::print("indexed {} recordings of {} utterances in {:.1f} s\n", recordings, kUtterancesPerRecording,
             history.indexing_seconds());

  // The same words ranked by the best bare FTS5 query over the same documents the application ranks: the
  // search index's chunks (a few transcript rows each, as index_chunk_rows names them), their text in a
  // contentless full-text table of a database of its own with the index's tokenizer, ranked on the
  // full-text index alone (no stored column is read for a match that does not make the answer), the
  // chunk's name read from a table of its own for the best matches only; then the rows behind them with
  // their text, from the store, as the application reads them. On a connection of its own: neither search
  // reads pages the other brought into its cache. The schema is read before the caches are emptied, as the
  // application's connection has read it.
  //
  // The ranking is FTS5's bm25 with the documents' lengths in memory (cached_bm25.h), counted once here
  // as the search index keeps its own: the built-in bm25() reads each match's length from the docsize
  // table, a B-tree lookup per match. The query is ordered by the function itself, so SQLite keeps only the
  // best `kLimit` as it goes, where ORDER BY rank has FTS5 sort every match first. At 2,000 recordings a
  // query took about 9.8 ms with ORDER BY rank and bm25(), 4.5 ms with this function as the rank, 2.0 ms as here
  // (1.6 ms of it the ranking). Before the first query the ranking is checked against bm25() itself.
  bench::TempFolder bare_folder;
  auto own = must(store::Connection::open((bare_folder.path() / "chunks.db").string()));
  bench::CachedBm25 ranking(own.raw(), "cached_bm25");
  must(store::execute_with_text(own, "ATTACH DATABASE ?1 AS store", store->database_path().string()));
  const std::string chunk_texts =
      "SELECT n.id, group_concat(r.text, ' ') FROM chunk_names n JOIN ("
      "  SELECT c.chunk_id, u.text FROM store.index_chunk_rows c JOIN store.utterances u "
      "  ON u.session_id = c.session_id AND u.stable_id = c.stable_id ORDER BY c.chunk_id, c.row_position) r "
      "ON r.chunk_id = n.chunk_id GROUP BY n.id";
  must(own.execute_batch(
      "CREATE TABLE chunk_names(id INTEGER PRIMARY KEY, chunk_id TEXT NOT NULL);"
      "INSERT INTO chunk_names(chunk_id) SELECT DISTINCT chunk_id FROM store.index_chunk_rows ORDER BY chunk_id;"
      "CREATE VIRTUAL TABLE chunks USING fts5(body, content = '', tokenize = \"ascii tokenchars '_'\");"
      "INSERT INTO chunks(rowid, body) " +
      chunk_texts));
  const auto counting = Clock::now();
  ranking.learn_lengths(own.raw(), chunk_texts);
  const double counting_ms = bench::millis_since(counting);
  check_same_order_as_bm25(own);
  fmt::print(
      "{} recordings: the bare FTS5 query ranks by bm25 with the lengths of its {} chunks in memory ({} KB, "
      "counted in {:.0f} ms before the first query), the same hits in the same order as FTS5's bm25() for every "
      "query\n",
      recordings, ranking.documents(), (ranking.bytes() + 1023) / 1024, counting_ms);
  constexpr std::string_view kBareSql =
      "SELECT rowid FROM chunks WHERE chunks MATCH ?1 ORDER BY cached_bm25(chunks) LIMIT ?2";
  constexpr std::string_view kBareNameSql = "SELECT chunk_id FROM chunk_names WHERE id = ?1";
  constexpr std::string_view kBareRowsSql =
      "SELECT u.session_id, u.stable_id, u.text FROM store.index_chunk_rows c JOIN store.utterances u "
      "ON u.session_id = c.session_id AND u.stable_id = c.stable_id WHERE c.chunk_id = ?1 ORDER BY c.row_position";
  auto hits = must(own.prepare(kBareSql));
  auto bare_name = must(own.prepare(kBareNameSql));
  auto bare_rows = must(own.prepare(kBareRowsSql));
  const auto bare_search = [&](const char* query) {
    hits.reset();
    must(hits.bind_all(std::string(query), static_cast<std::int64_t>(kLimit)));
    std::size_t found = 0;
    while (must(hits.step())) {
      ++found;
      bare_name.reset();
      must(bare_name.bind_all(hits.column_int64(0)));
      if (!must(bare_name.step())) continue;
      bare_rows.reset();
      must(bare_rows.bind_all(bare_name.column_text(0)));
      while (must(bare_rows.step())) benchmark_keep(bare_rows.column_text(2).size());
    }
    return found;
  };
  const auto application_search = [&](const char* query) {
    return must(search::transcripts::search_worker_request(*store, query, kLimit)).size();
  };

  // Both start as a search after indexing does: the caches empty and the free heap returned.
  store->release_idle_memory();
  sqlite3_db_release_memory(own.raw());
  platform::return_free_heap();
  const auto forget = [&] {
    if (auto* worker = search::index::running_worker(*store)) worker->forget_cached_terms();
  };
  const auto [application, bare] = measure(application_search, bare_search, forget);

  fmt::print("{} recordings: transcript search p50 {:.2f} ms, p95 {:.2f} ms (CPU p50 {:.2f} ms)\n", recordings,
             application.p50, application.p95, application.cpu_p50);
  fmt::print("{} recordings: bare FTS5 query   p50 {:.2f} ms, p95 {:.2f} ms (CPU p50 {:.2f} ms)\n", recordings,
             bare.p50, bare.p95, bare.cpu_p50);
  const double again = application.p50 / bare.p50;
  const double again_cpu = application.cpu_p50 / bare.cpu_p50;
  fmt::print(
      "{} recordings: transcript search p50, queries asked again: {:.2f}x bare FTS5 by wall time {}, {:.2f}x by "
      "CPU time {} (goal <= {:.1f}x)\n",
      recordings, again, verdict(again), again_cpu, verdict(again_cpu), kGoal);
  fmt::print("{} recordings: transcript search p95: {:.2f}x bare FTS5\n", recordings,
             application.p95 / bare.p95);
  // The rows' analysed terms are kept between searches; the first time each query is asked shows the
  // cost without them (the worker drops them before each query of the first round).
  const double first = application.first_p50 / bare.first_p50;
  const double first_cpu = application.cpu_first_p50 / bare.cpu_first_p50;
  fmt::print(
      "{} recordings: first time each query is asked p50 {:.2f} ms, {:.2f}x bare FTS5 by wall time {}; CPU "
      "{:.2f} ms, {:.2f}x by CPU time {} (goal <= {:.1f}x)\n",
      recordings, application.first_p50, first, verdict(first), application.cpu_first_p50, first_cpu,
      verdict(first_cpu), kGoal);
}

// A search issued right after an import of a history file: the import answers first and the search index
// takes the imported recordings in afterwards, so the search answers from what is indexed so far and
// the index reports that it is still catching up. The worker is in the middle of a recording when the
// search comes: the search waits for that one recording and no more.
struct ImportCase {
  int recordings;
  int utterances;
  double goal_ms;
};
constexpr ImportCase kImportCases[] = {{200, 500, 100}, {100, 2000, 100}, {25, 8000, 300}};
// Searches asked one after the other once the import has returned, each landing somewhere in the
// indexing of a recording; the slowest of them is held to the goal.
constexpr int kSearchesDuringImport = 5;
// A row every 7 s, as a meeting's speech comes.
constexpr std::int64_t kRowSeconds = 7;

// An exported history file of `recordings` recordings of `utterances` rows each, in `folder`. Every row
// lies within its recording, as the import requires.
std::filesystem::path history_file(const std::filesystem::path& folder, int recordings, int utterances) {
  const auto data = folder / "source";
  std::filesystem::create_directories(data);
  auto source = must(store::StoreHandle::open(data));
  const std::int64_t length = std::int64_t{utterances} * kRowSeconds + 60;
  {
    auto db = must(source->connection());
    must(db->execute_batch("BEGIN"));
    auto session = must(db->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES (?1, ?2, ?3)"));
    auto utterance = must(db->prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
    for (int r = 1; r <= recordings; ++r) {
      const std::int64_t started = 1'700'000'000 + std::int64_t{r} * 2 * length;
      session.reset();
      must(session.bind_all(started, started + length, fmt::format("Imported meeting {}", r)));
      must(session.execute());
      const std::int64_t id = db->last_insert_rowid();
      for (int i = 0; i < utterances; ++i) {
        const std::int64_t offset_ms = std::int64_t{i} * kRowSeconds * 1000;
        utterance.reset();
        must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), offset_ms, offset_ms + 6000,
                                started + std::int64_t{i} * kRowSeconds, i % 2 ? "Ana" : "Bo",
                                fmt::format("line {} of imported meeting {} about the quarterly plan", i, r)));
        must(utterance.execute());
      }
    }
    must(db->execute_batch("COMMIT"));
  }
  const auto file = folder / "history.corvalune";
  must(history_transfer::write_history_file(*source, file, {}));
  return file;
}

struct Timed {
  double wall_ms = 0;
  double cpu_ms = 0;
  std::size_t passages = 0;
};

Timed timed_search(store::StoreHandle& store) {
  const auto start = Clock::now();
  const double cpu_start = bench::cpu_millis(bench::CpuOf::process);
  // Words the recordings indexed before the import say, so the answer shows what is indexed so far.
  const auto found = must(search::transcripts::search_worker_request(store, "security audit", kLimit));
  return {bench::millis_since(start), bench::cpu_millis(bench::CpuOf::process) - cpu_start, found.size()};
}

void run_during_import(const ImportCase& shape) {
  bench::TempFolder folder;
  const auto file = history_file(folder.path(), shape.recordings, shape.utterances);
  bench::IndexedHistory history(history_of(20));
  store::StoreHandle& store = history.store();
  must(store::transfer::import_history_file(store, file));
  Timed slowest;
  double first = 0;
  for (int search = 0; search < kSearchesDuringImport; ++search) {
    const Timed one = timed_search(store);
    if (search == 0) first = one.wall_ms;
    slowest.wall_ms = std::max(slowest.wall_ms, one.wall_ms);
    slowest.cpu_ms = std::max(slowest.cpu_ms, one.cpu_ms);
    slowest.passages = one.passages;
  }
  const auto backlog = must(search::model::backlog_status(store));
  // The reference: the same search once every imported recording is indexed.
  const auto caught_up = Clock::now();
  while (!must(search::model::backlog_status(store)).ready) {
    const timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  const double catching_up_s = bench::millis_since(caught_up) / 1000;
  Timed rest;
  for (int search = 0; search < kSearchesDuringImport; ++search) {
    const Timed one = timed_search(store);
    rest.wall_ms = std::max(rest.wall_ms, one.wall_ms);
    rest.cpu_ms = std::max(rest.cpu_ms, one.cpu_ms);
  }
  fmt::print(
      "searches right after importing {} recordings of {} rows: the first answered in {:.0f} ms, the slowest of {} "
      "in {:.0f} ms ({:.0f} ms CPU), {} passages, {} of {} recordings still queued, the index reporting {} (goal: "
      "at once, <= {:.0f} ms, saying it is still indexing) {}\n",
      shape.recordings, shape.utterances, first, kSearchesDuringImport, slowest.wall_ms, slowest.cpu_ms,
      slowest.passages, backlog.pending, backlog.total, backlog.ready ? "ready" : "still indexing", shape.goal_ms,
      slowest.wall_ms <= shape.goal_ms && !backlog.ready ? "ok" : "MISSED");
  fmt::print(
      "  the same search once the index caught up ({:.1f} s later, {:.0f} ms a recording): the slowest of {} in "
      "{:.1f} ms ({:.1f} ms CPU)\n",
      catching_up_s, catching_up_s * 1000 / std::max<std::int64_t>(backlog.pending, 1), kSearchesDuringImport,
      rest.wall_ms, rest.cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the application sets it up, so returning the free heap works as it does there.
  corvalune::platform::tune_heap_for_long_runs();
  // "import" alone runs the searches right after an import only.
  const bool import_only = argc == 2 && std::string_view(argv[1]) == "import";
  if (!import_only)
    for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  for (const ImportCase& shape : kImportCases) run_during_import(shape);
  return 0;
}
