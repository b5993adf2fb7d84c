// Transcript search over histories of 200, 600 and 2,000 recordings (or the sizes given as arguments):
// the application's search (the path of the
// search command: the index worker's ranking, the transcript rows behind each hit, their analysis, the
// excerpts and highlights) beside a bare FTS5 query over the same utterances in the same run, each as
// p50 and p95 over the same queries. Every query finds enough words that the lexical ranking answers
// alone, so this is the lexical path.
//
// The history is generated with the store's triggers on (so its own full-text index holds the same
// text), then the search-core stand-in indexes it; embeddings are answered in process.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mcp/transcript_search.h"
#include "search/embedding/embed.h"
#include "search/index/index_worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/embedding_answers.h"

namespace {

using namespace corvalune;
namespace fs = std::filesystem;
using bench::must;
using bench::TempFolder;
using Clock = std::chrono::steady_clock;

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

std::string utterance_text(int recording, int row, std::uint64_t& seed) {
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  std::string text = fmt::format("In meeting {} line {} we discussed the {} and the {} plan", recording, row,
                                 kCommon[next() % std::size(kCommon)], kCommon[next() % std::size(kCommon)]);
  text += fmt::format(" with topic{} and topic{}", next() % 500, next() % 500);
  if (next() % 3 == 0) text += ", then the release notes, the security audit and the migration window";
  return text + ".";
}

void generate(store::StoreHandle& store, int recordings) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  auto session = must(db->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES (?1, ?2, ?3)"));
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
  std::uint64_t seed = 42;
  for (int r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'600'000'000 + std::int64_t{r} * 7200;
    session.reset();
    must(session.bind_all(started, started + 3600, fmt::format("Meeting {}", r)));
    must(session.execute());
    const std::int64_t id = db->last_insert_rowid();
    for (int i = 0; i < kUtterancesPerRecording; ++i) {
      utterance.reset();
      must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), std::int64_t{i} * 7000,
                              std::int64_t{i} * 7000 + 6000, started + i * 7, i % 2 ? "Ana" : "Bo",
                              utterance_text(r, i, seed)));
      must(utterance.execute());
    }
  }
  must(db->execute_batch("COMMIT"));
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
  double first_p50 = 0;  // of the first round alone: each query asked for the first time
};

Percentiles percentiles(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) {
    return millis[static_cast<std::size_t>(q * static_cast<double>(millis.size() - 1))];
  };
  return {at(0.50), at(0.95), 0};
}

template <class Search>
Percentiles measure(Search&& search) {
  std::vector<double> millis;
  std::size_t first_round = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round == 1) first_round = millis.size();
    for (const char* query : kQueries) {
      const auto start = Clock::now();
      const std::size_t found = search(query);
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (found == 0) {
        fmt::print(stderr, "no result for {}\n", query);
        std::abort();
      }
    }
  }
  const double first_p50 =
      percentiles(
          std::vector<double>(millis.begin(), millis.begin() + static_cast<std::ptrdiff_t>(first_round)))
          .p50;
  Percentiles all = percentiles(std::move(millis));
  all.first_p50 = first_p50;
  return all;
}

// Indexes a generated history of `recordings` and prints both searches' percentiles and ratios.
void run(int recordings) {
  TempFolder temp;
  // Declared before the store, whose search worker embeds with it until the store closes.
  search::embedding::Embedder embedder;
  auto store = must(store::StoreHandle::open(temp.path()));
  generate(*store, recordings);
  testing::answer_embeddings(embedder);

  const fs::path model = CORVALUNE_SEARCH_MODEL_DIR;
  const auto indexing = Clock::now();
  auto worker = must(search::index::start_worker(
      store->database_path(), store->search_index_dir(),
      {CORVALUNE_SEARCH_CORE_LIBRARY, {model, model / "tokenizer.model"}, embedder}));
  must(store->replace_search_worker(std::move(worker)));
  store->notify_outbox_changed();
  for (;;) {
    auto db = must(store->connection());
    auto left = must(db->prepare("SELECT COUNT(*) FROM index_outbox"));
    if (must(left.step()) && left.column_int64(0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fmt::print("indexed {} recordings of {} utterances in {:.1f} s\n", recordings, kUtterancesPerRecording,
             std::chrono::duration<double>(Clock::now() - indexing).count());

  const Percentiles application = measure(
      [&](const char* query) { return must(mcp::search_worker_request(*store, query, kLimit)).size(); });
  // The same words straight from the store's own FTS5 index: the best rows with their text.
  const Percentiles bare = measure([&](const char* query) {
    auto db = must(store->connection());
    auto rows = must(db->prepare(
        "SELECT u.session_id, u.stable_id, u.text FROM utterances_fts f JOIN utterances u ON u.id = f.rowid "
        "WHERE utterances_fts MATCH ?1 ORDER BY rank LIMIT ?2"));
    must(rows.bind_all(std::string(query), static_cast<std::int64_t>(kLimit)));
    std::size_t found = 0;
    while (must(rows.step())) ++found;
    return found;
  });

  fmt::print("{} recordings: transcript search p50 {:.2f} ms, p95 {:.2f} ms\n", recordings, application.p50,
             application.p95);
  fmt::print("{} recordings: bare FTS5 query   p50 {:.2f} ms, p95 {:.2f} ms\n", recordings, bare.p50,
             bare.p95);
  fmt::print("{} recordings: transcript search p50: {:.2f}x bare FTS5 (goal <= {:.1f}x)\n", recordings,
             application.p50 / bare.p50, kGoal);
  fmt::print("{} recordings: transcript search p95: {:.2f}x bare FTS5\n", recordings,
             application.p95 / bare.p95);
  // The rows' analysed terms are kept between searches; the first time each query is asked shows the
  // cost without them.
  fmt::print("{} recordings: first time each query is asked p50 {:.2f} ms, {:.2f}x bare FTS5\n", recordings,
             application.first_p50, application.first_p50 / bare.first_p50);
}

}  // namespace

int main(int argc, char** argv) {
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
