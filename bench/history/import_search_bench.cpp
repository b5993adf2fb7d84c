// Transcript search while a large history imports: 2,000 recordings of 500 rows (or the count given as the
// first argument) imported into an indexed store while another thread searches every 25 ms, as the page
// does while the Settings card imports. Each search is what the search command runs (the index worker's
// ranking, the transcript rows behind each hit, their analysis, excerpts and highlights), timed from when
// it was asked to its answer. Reported for three stretches: before the import (the same store at rest, the
// reference), while the import runs (it holds the store's connection from its first merge to its commit),
// and in the ten seconds after it returned (the full-text rows it left are built, and the index worker
// takes the imported recordings in, committing each). Goal: p95 and the slowest within 100 ms, during and
// after.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "history_transfer/history_export.h"
#include "history_transfer/history_file/history_import.h"
#include "platform/heap.h"
#include "search/transcripts/transcript_search.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;
namespace fs = std::filesystem;

constexpr int kDefaultImportedRecordings = 2000;
constexpr int kImportedUtterances = 500;
constexpr int kIndexedRecordings = 200;
constexpr std::size_t kLimit = 50;  // the search command's default
constexpr auto kSearchEvery = std::chrono::milliseconds(25);
constexpr auto kAtRest = std::chrono::seconds(3);
constexpr auto kAfterImport = std::chrono::seconds(10);
constexpr double kGoalMs = 100;

// An exported history file of `recordings` recordings of kImportedUtterances rows, written with the triggers
// off on a plain connection (the export copies tables and never reads what the triggers feed).
fs::path history_file(const fs::path& folder, int recordings) {
  const auto data = folder / "source";
  fs::create_directories(data);
  must(store::StoreHandle::open(data));  // creates the schema, then closes
  {
    auto db = must(store::Connection::open((data / "corvalune.db").string()));
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    must(db.execute_batch("BEGIN"));
    auto session = must(db.prepare("INSERT INTO sessions(id, started_at, ended_at, title) VALUES (?1, ?2, ?3, ?4)"));
    auto utterance = must(db.prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, ?7, ?8)"));
    for (std::int64_t r = 1; r <= recordings; ++r) {
      const std::int64_t started = 1'700'000'000 + r * 7200;
      session.reset();
      must(session.bind_all(r, started, started + 3600, fmt::format("Imported meeting {}", r)));
      must(session.execute());
      for (std::int64_t i = 0; i < kImportedUtterances; ++i) {
        utterance.reset();
        must(utterance.bind_all(r, i, fmt::format("u{}", i), i * 7000, i * 7000 + 6000, started + i * 7,
                                i % 2 ? "Ana" : "Bo",
                                fmt::format("line {} of imported meeting {} about the quarterly {}", i, r,
                                            bench::kDiscussedTopics[(r + i) % std::size(bench::kDiscussedTopics)])));
        must(utterance.execute());
      }
    }
    must(db.execute_batch("COMMIT"));
  }
  auto source = must(store::StoreHandle::open(data));
  const auto file = folder / "history.corvalune";
  must(history_transfer::write_history_file(*source, file, {}));
  return file;
}

enum class Stretch { at_rest, during, after };

struct Timing {
  Stretch stretch;
  double millis;
};

// Searches every kSearchEvery until stopped, each timed and filed under the stretch it was asked in.
class Searcher {
 public:
  explicit Searcher(store::StoreHandle& store) : store_(store) {
    thread_ = std::thread([this] { run(); });
  }
  ~Searcher() { stop(); }

  void set_stretch(Stretch stretch) { stretch_.store(stretch, std::memory_order_release); }
  void stop() {
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Timing> timings() {
    std::lock_guard lock(mutex_);
    return timings_;
  }
  int failures() const { return failures_.load(); }

 private:
  void run() {
    auto next = Clock::now();
    for (std::size_t n = 0; !stopping_.load(std::memory_order_acquire); ++n) {
      std::this_thread::sleep_until(next);
      next += kSearchEvery;
      const Stretch stretch = stretch_.load(std::memory_order_acquire);
      const auto start = Clock::now();
      const auto found = search::transcripts::search_worker_request(store_, bench::kTopicSearches[n % std::size(bench::kTopicSearches)], kLimit);
      const double millis = bench::millis_since(start);
      if (!found || found->empty()) failures_.fetch_add(1);
      {
        std::lock_guard lock(mutex_);
        timings_.push_back({stretch, millis});
      }
      // A search slower than the interval is followed by the next at once, as the page's would be.
      next = std::max(next, Clock::now());
    }
  }

  store::StoreHandle& store_;
  std::atomic<Stretch> stretch_{Stretch::at_rest};
  std::atomic<bool> stopping_{false};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::vector<Timing> timings_;
  std::thread thread_;
};

void report(const char* what, const std::vector<Timing>& timings, Stretch stretch, bool held_to_goal) {
  std::vector<double> millis;
  for (const Timing& timing : timings) {
    if (timing.stretch == stretch) millis.push_back(timing.millis);
  }
  const double p50 = bench::percentile(millis, 0.5);
  const double p95 = bench::percentile(millis, 0.95);
  const double slowest = millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end());
  const bool met = !millis.empty() && p95 <= kGoalMs && slowest <= kGoalMs;
  fmt::print("  {:<34} {:>4} searches: p50 {:7.1f} ms, p95 {:7.1f} ms, max {:7.1f} ms{}\n", what, millis.size(), p50,
             p95, slowest,
             held_to_goal ? fmt::format(" (goal: p95 and max <= {:.0f} ms) {}", kGoalMs, met ? "ok" : "MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the application sets it up.
  platform::tune_heap_for_long_runs();
  const int recordings = argc > 1 ? std::atoi(argv[1]) : kDefaultImportedRecordings;
  if (recordings <= 0) {
    fmt::print(stderr, "usage: {} [recordings] (default {})\n", argv[0], kDefaultImportedRecordings);
    return 2;
  }
  bench::TempFolder folder;
  const auto file = history_file(folder.path(), recordings);
  bench::IndexedHistory history(bench::discussed_history(kIndexedRecordings));
  store::StoreHandle& store = history.store();

  Searcher searcher(store);
  std::this_thread::sleep_for(kAtRest);
  searcher.set_stretch(Stretch::during);
  const auto import_start = Clock::now();
  const auto imported = must(store::transfer::import_history_file(store, file));
  const double import_seconds = bench::millis_since(import_start) / 1000;
  searcher.set_stretch(Stretch::after);
  std::this_thread::sleep_for(kAfterImport);
  searcher.stop();
  if (imported.counters.recordings_added != static_cast<std::uint64_t>(recordings)) std::abort();

  const auto timings = searcher.timings();
  fmt::print("Searches every {} ms while {} recordings of {} rows import ({:.1f} s) into a store of {} indexed "
             "recordings; {} searches failed or found nothing:\n",
             kSearchEvery.count(), recordings, kImportedUtterances, import_seconds, kIndexedRecordings,
             searcher.failures());
  report("before the import (reference)", timings, Stretch::at_rest, false);
  report("while it imports", timings, Stretch::during, true);
  report(fmt::format("in the {} s after it returned", kAfterImport.count()).c_str(), timings, Stretch::after, true);
  // Until the end, the full-text rows and the index are still being built: the store closes meanwhile.
  store.wait_for_full_text();
  return 0;
}
