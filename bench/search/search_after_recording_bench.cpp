// Transcript search right as a long recording ends: a recording of 2,000 rows (about four hours of
// speech) is written into an indexed store of 200 recordings while it records, then ended, which queues
// it for the search index; from that moment a search is asked every 5 ms until the index has taken it in
// and a little after. Each search is what the search command runs (the index worker's ranking, the
// transcript rows behind each hit, their analysis, excerpts and highlights), timed from when it was asked
// to its answer, wall and the asking thread's CPU. Twenty recordings end one after another, each on a
// quiet index, so the searches land all over the indexing of one. The reference: the same searches on
// the quiet index before the first. Goal: p95 and the slowest within 100 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/heap.h"
#include "search/index/index_worker.h"
#include "search/transcripts/transcript_search.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;

constexpr int kIndexedRecordings = 200;
constexpr int kRecordingRows = 2000;
constexpr int kDefaultEndedRecordings = 20;
constexpr std::size_t kLimit = 50;  // the search command's default
constexpr auto kSearchEvery = std::chrono::milliseconds(5);
// Searches go on this long after the index took the recording in, so the last ones meet a quiet index.
constexpr auto kAfterIndexed = std::chrono::milliseconds(100);
constexpr int kQuietSearches = 400;
constexpr double kGoalMs = 100;

// The recording as it is while it records: its rows written, no end yet, so nothing is queued.
std::int64_t record(store::StoreHandle& store, int ordinal) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  const std::int64_t started = 1'700'000'000 + std::int64_t{ordinal} * 86'400;
  auto session = must(db->prepare("INSERT INTO sessions(started_at, title) VALUES (?1, ?2)"));
  must(session.bind_all(started, fmt::format("Long meeting {}", ordinal)));
  must(session.execute());
  const std::int64_t id = db->last_insert_rowid();
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
  for (std::int64_t i = 0; i < kRecordingRows; ++i) {
    utterance.reset();
    must(utterance.bind_all(id, i, fmt::format("u{}", i), i * 7000, i * 7000 + 6000, started + i * 7,
                            i % 2 ? "Ana" : "Bo",
                            fmt::format("line {} of the long meeting {} about the quarterly {} and the {} review",
                                        i, ordinal, bench::kDiscussedTopics[i % std::size(bench::kDiscussedTopics)],
                                        bench::kDiscussedTopics[(i + ordinal) % std::size(bench::kDiscussedTopics)])));
    must(utterance.execute());
  }
  must(db->execute_batch("COMMIT"));
  return id;
}

void end_recording(store::StoreHandle& store, std::int64_t id) {
  auto db = must(store.connection());
  auto ended = must(db->prepare("UPDATE sessions SET ended_at = started_at + ?2 WHERE id = ?1"));
  must(ended.bind_all(id, std::int64_t{kRecordingRows} * 7 + 60));
  must(ended.execute());
}

bool queue_empty(store::StoreHandle& store) {
  auto db = must(store.connection());
  return must(search::index::outbox_count(*db)) == 0;
}

void run_search(store::StoreHandle& store, std::size_t n) {
  const auto found = search::transcripts::search_worker_request(store, bench::kTopicSearches[n % std::size(bench::kTopicSearches)], kLimit);
  if (!found || found->empty()) bench::stop_run("a search failed or found nothing");
}

void report(const char* what, const bench::CallFigures& timings, bool held_to_goal) {
  const std::vector<double>& wall = timings.wall;
  const std::vector<double>& cpu = timings.cpu;
  const double slowest = wall.empty() ? 0 : *std::max_element(wall.begin(), wall.end());
  const double p95 = bench::percentile(wall, 0.95);
  const bool met = !wall.empty() && p95 <= kGoalMs && slowest <= kGoalMs;
  fmt::print("  {:<40} {:>5} searches: p50 {:6.1f} ms, p95 {:6.1f} ms, max {:6.1f} ms; CPU p50 {:5.1f} ms, p95 "
             "{:5.1f} ms, max {:5.1f} ms{}\n",
             what, wall.size(), bench::percentile(wall, 0.5), p95, slowest, bench::percentile(cpu, 0.5),
             bench::percentile(cpu, 0.95), cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end()),
             held_to_goal ? fmt::format(" (goal: p95 and max <= {:.0f} ms) {}", kGoalMs, met ? "ok" : "MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the application sets it up.
  platform::tune_heap_for_long_runs();
  const int ended_recordings = argc > 1 ? std::atoi(argv[1]) : kDefaultEndedRecordings;
  if (ended_recordings <= 0) {
    fmt::print(stderr, "usage: {} [recordings to end] (default {})\n", argv[0], kDefaultEndedRecordings);
    return 2;
  }
  bench::IndexedHistory history(bench::discussed_history(kIndexedRecordings));
  store::StoreHandle& store = history.store();

  bench::CallFigures quiet;
  for (int n = 0; n < kQuietSearches; ++n) {
    quiet.take([&] { run_search(store, static_cast<std::size_t>(n)); });
    std::this_thread::sleep_for(kSearchEvery);
  }

  bench::CallFigures after_end;
  std::vector<double> indexing_ms;
  double indexing_cpu_ms = 0;
  std::size_t n = 0;
  for (int r = 1; r <= ended_recordings; ++r) {
    const std::int64_t id = record(store, r);
    // The recording is written and checkpointed before it ends, as a real one is long before its end.
    store.wait_for_full_text();
    const double cpu_start = bench::cpu_millis(bench::CpuOf::process);
    const auto ended = Clock::now();
    end_recording(store, id);
    std::optional<Clock::time_point> indexed;
    auto next = Clock::now();
    while (!indexed || Clock::now() - *indexed < kAfterIndexed) {
      std::this_thread::sleep_until(next);
      next += kSearchEvery;
      // Only the searches asked before the index took the recording in wait for it.
      if (indexed) {
        run_search(store, n++);
      } else {
        after_end.take([&] { run_search(store, n++); });
      }
      if (!indexed && queue_empty(store)) {
        indexed = Clock::now();
        indexing_ms.push_back(bench::millis_since(ended));
      }
      next = std::max(next, Clock::now());
    }
    indexing_cpu_ms += bench::cpu_millis(bench::CpuOf::process) - cpu_start;
  }

  fmt::print("Searches every {} ms as {} recordings of {} rows end, one after another, in a store of {} indexed "
             "recordings; each was indexed in p50 {:.0f} ms, max {:.0f} ms ({:.0f} ms CPU of the process a "
             "recording, searches included):\n",
             kSearchEvery.count(), ended_recordings, kRecordingRows, kIndexedRecordings,
             bench::percentile(indexing_ms, 0.5), *std::max_element(indexing_ms.begin(), indexing_ms.end()),
             indexing_cpu_ms / ended_recordings);
  report("on the quiet index (reference)", quiet, false);
  report("from the end until it is indexed", after_end, true);
  return 0;
}
