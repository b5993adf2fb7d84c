// Deleting a meeting from histories of 500, 5,000 and 20,000 recordings (or the sizes given as arguments),
// each indexed by the search-core stand-in, beside the bare DELETE of a recording row in the same store.
// Per deletion: the time to the answer (the caller's wall and CPU time), and the time until no word of the
// meeting is left in any file of the data folder (the search index has removed the recording and both
// databases have erased its words: wall time, and the CPU time of the whole process meanwhile, the erasing
// threads included). Then five deletions in a row, which share the erasing. Finally every file of the data
// folder is scanned for each deleted meeting's own word. Reference beside it: the merge of the whole
// full-text index that erasing costs (what the deleting command used to run before it answered).
// Goal: the answer <= 50 ms at every size.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "search/index/index_worker.h"
#include "store/recording_edits.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;
namespace fs = std::filesystem;

constexpr int kDefaultSizes[] = {500, 5000, 20000};
constexpr int kRowsPerRecording = 20;
constexpr int kRounds = 3;
constexpr int kInARow = 5;
constexpr double kAnswerGoalMs = 50.0;

constexpr const char* kTopics[] = {"budget", "release", "customer", "roadmap",
                                   "hiring", "pricing", "security"};

// The word only recording `r` holds.
std::string own_word(std::int64_t r) {
  return fmt::format("ownword{}x", r);
}

bench::HistoryShape history_of(int recordings) {
  auto seed = std::make_shared<bench::Sequence>(7);
  return {.recordings = recordings,
          .utterances_per_recording = kRowsPerRecording,
          .recording =
              [](int r) {
                return bench::RecordingRow{fmt::format("Meeting {}", r), std::nullopt, std::nullopt};
              },
          .utterance =
              [seed](int r, int i) {
                return bench::SpokenRow{
                    i % 2 ? "Ana" : "Bo",
                    fmt::format("Line {} of {} on the {} and the {} with topic{} and {}.", i, r,
                                seed->pick(kTopics), seed->pick(kTopics), seed->next() % 400, own_word(r))};
              }};
}

Result<std::string> keep_bookkeeping(std::string_view stored, std::int64_t) {
  return std::string(stored);
}

// Whether the store and the search index have both finished with every deletion so far: nothing queued for
// the index, no erasure owed by either database.
bool settled(store::StoreHandle& store, store::Connection& index) {
  {
    auto db = must(store.reader());
    if (must(search::index::outbox_count(*db)) != 0) return false;
  }
  auto owed = must(index.prepare("SELECT COUNT(*) FROM words_to_erase"));
  if (!must(owed.step()) || owed.column_int64(0) != 0) return false;
  owed.reset();
  store.wait_for_erased_words();
  return true;
}

void wait_settled(store::StoreHandle& store, store::Connection& index) {
  while (!settled(store, index)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// `gone` of every file under `folder`, in any case.
std::vector<std::string> words_left(const fs::path& folder, const std::vector<std::string>& gone) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& word : gone) {
      if (bytes.find(word) != std::string::npos)
        left.push_back(entry.path().filename().string() + ": " + word);
    }
  }
  return left;
}

void run(int recordings) {
  bench::IndexedHistory history(history_of(recordings));
  store::StoreHandle& store = history.store();
  const fs::path folder = store.database_path().parent_path();
  auto index = must(store::Connection::open((store.search_index_dir() / "index.sqlite").string(),
                                            {.read_only = true, .create = false}));
  must(index.set_busy_timeout(5000));
  wait_settled(store, index);
  fmt::print("{} recordings of {} lines indexed in {:.1f} s\n", recordings, kRowsPerRecording,
             history.indexing_seconds());

  std::int64_t next = 1;
  std::vector<std::string> deleted;
  const auto delete_one = [&](Timing& answer) {
    const std::int64_t id = next++;
    deleted.push_back(own_word(id));
    const auto start = Clock::now();
    const double cpu = bench::cpu_millis(bench::CpuOf::thread);
    must(store::delete_saved_recording(store, id, keep_bookkeeping));
    answer = {bench::millis_since(start), bench::cpu_millis(bench::CpuOf::thread) - cpu};
  };

  for (int round = 1; round <= kRounds; ++round) {
    const auto start = Clock::now();
    const double process_cpu = bench::cpu_millis();
    Timing answer;
    delete_one(answer);
    wait_settled(store, index);
    const Timing clean{bench::millis_since(start), bench::cpu_millis() - process_cpu};

    // The bare DELETE of the next recording (its index removal and erasure are let run before the next).
    const std::int64_t bare_id = next++;
    deleted.push_back(own_word(bare_id));
    Timing bare;
    {
      auto db = must(store.connection());
      const auto bare_start = Clock::now();
      const double bare_cpu = bench::cpu_millis(bench::CpuOf::thread);
      must(db->execute_batch(
          fmt::format("BEGIN IMMEDIATE; DELETE FROM sessions WHERE id = {}; COMMIT", bare_id)));
      bare = {bench::millis_since(bare_start), bench::cpu_millis(bench::CpuOf::thread) - bare_cpu};
      // The merge of the whole full-text index that erasing its words costs.
      const auto merge_start = Clock::now();
      const double merge_cpu = bench::cpu_millis(bench::CpuOf::thread);
      must(db->execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES ('optimize')"));
      const Timing merge{bench::millis_since(merge_start),
                         bench::cpu_millis(bench::CpuOf::thread) - merge_cpu};
      // Its log copied now, not inside the next deletion's commit.
      must(db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
      fmt::print(
          "{} recordings, run {}: delete answered in {:.2f} ms (CPU {:.2f} ms) {}; no word left after "
          "{:.0f} ms (process CPU {:.0f} ms); bare DELETE {:.2f} ms (CPU {:.2f} ms); whole-index merge "
          "{:.0f} ms (CPU {:.0f} ms)\n",
          recordings, round, answer.wall, answer.cpu, answer.wall <= kAnswerGoalMs ? "ok" : "MISSED",
          clean.wall, clean.cpu, bare.wall, bare.cpu, merge.wall, merge.cpu);
    }
    wait_settled(store, index);
  }

  // Deletions one after another: each answers while the erasing of the ones before goes on.
  const auto start = Clock::now();
  const double process_cpu = bench::cpu_millis();
  std::vector<double> answers;
  for (int i = 0; i < kInARow; ++i) {
    Timing answer;
    delete_one(answer);
    answers.push_back(answer.wall);
  }
  wait_settled(store, index);
  const Timing clean{bench::millis_since(start), bench::cpu_millis() - process_cpu};
  const double slowest = *std::max_element(answers.begin(), answers.end());
  fmt::print(
      "{} recordings, {} in a row: slowest answer {:.2f} ms {}; no word of any left after {:.0f} ms "
      "(process CPU {:.0f} ms)\n",
      recordings, kInARow, slowest, slowest <= kAnswerGoalMs ? "ok" : "MISSED", clean.wall, clean.cpu);

  const auto left = words_left(folder, deleted);
  fmt::print("{} recordings: {} deleted meetings' words left in the data folder: {}\n", recordings,
             deleted.size(), left.empty() ? "none" : fmt::format("{}", fmt::join(left, ", ")));
}

}  // namespace

int main(int argc, char** argv) {
  fmt::print(
      "deleting a meeting (goal: the answer <= {:.0f} ms at any history size; its words leave every file "
      "after it, off the answer's path)\n",
      kAnswerGoalMs);
  for (const int size : bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
