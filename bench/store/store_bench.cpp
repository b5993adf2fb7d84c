// Store throughput: live utterance inserts, and replacing + finishing the transcript of a two-hour
// meeting, each beside plain SQLite doing the same rows on the same schema, so the overhead of the
// store's locks and bookkeeping shows as a ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/sqlite.h"
#include "support/bench_support.h"
#include "store/store_handle.h"

namespace {

using namespace corvalune;
namespace fs = std::filesystem;

constexpr int kMeetingUtterances = 2000;  // about two hours of speech

using bench::must;
using bench::TempFolder;

store::TranscriptRow meeting_row(int i) {
  const char* speakers[] = {"Ana", "Bo", "Chen"};
  return {fmt::format("mic:{}", i), i % 2 ? "system" : "microphone",
          fmt::format("utterance {} about the quarterly plan and the next steps for the team", i),
          std::string(speakers[i % 3]), i, i * 3600, i * 3600 + 3000};
}

// A database with the same schema and settings as the store's, used without the store.
store::Connection plain_database(const fs::path& dir) {
  auto db = must(store::Connection::open((dir / "plain.db").string()));
  must(db.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"));
  must(store::create_fresh_schema(db));
  must(db.execute_batch("INSERT INTO sessions(id, started_at) VALUES (1, 0)"));
  return db;
}

constexpr const char* kInsertUtterance =
    "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

void insert_plain(store::Statement& insert, std::int64_t session, const store::TranscriptRow& row) {
  insert.reset();
  must(insert.bind_all(session, row.index, row.stable_id, row.source, row.start_ms, row.end_ms,
                       std::int64_t{1'700'000'000}, row.speaker, row.text));
  must(insert.execute());
}

void BM_LiveUtterance_Store(benchmark::State& state) {
  TempFolder temp;
  auto store = must(store::StoreHandle::open(temp.path()));
  int i = 0;
  for (auto _ : state) {
    auto gate = must(store->write_gate());
    must(store->append_live_utterance(gate, meeting_row(i++)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveUtterance_Store)->Unit(benchmark::kMicrosecond);

void BM_LiveUtterance_PlainSqlite(benchmark::State& state) {
  TempFolder temp;
  auto db = plain_database(temp.path());
  auto insert = must(db.prepare(kInsertUtterance));
  int i = 0;
  for (auto _ : state) insert_plain(insert, 1, meeting_row(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveUtterance_PlainSqlite)->Unit(benchmark::kMicrosecond);

std::vector<store::TranscriptRow> final_transcript() {
  std::vector<store::TranscriptRow> rows;
  for (int i = 0; i < kMeetingUtterances; ++i) {
    auto row = meeting_row(i);
    row.text += " (final)";
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_ReplaceAndFinishTwoHourMeeting_Store(benchmark::State& state) {
  const auto rows = final_transcript();
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder temp;
    auto store = must(store::StoreHandle::open(temp.path()));
    {
      auto gate = must(store->write_gate());
      for (int i = 0; i < kMeetingUtterances; ++i) must(store->append_live_utterance(gate, meeting_row(i)));
    }
    state.ResumeTiming();
    auto gate = must(store->write_gate());
    must(store->replace_session_utterances(gate, rows));
    must(store->finish_recording(gate, store::RecordingEnd::from_utterances()));
  }
}
BENCHMARK(BM_ReplaceAndFinishTwoHourMeeting_Store)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReplaceAndFinishTwoHourMeeting_PlainSqlite(benchmark::State& state) {
  const auto rows = final_transcript();
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder temp;
    auto db = plain_database(temp.path());
    {
      auto insert = must(db.prepare(kInsertUtterance));
      for (int i = 0; i < kMeetingUtterances; ++i) insert_plain(insert, 1, meeting_row(i));
    }
    state.ResumeTiming();
    // The same rows replaced in one transaction, then the end written; no paragraph merge.
    must(db.execute_batch("BEGIN IMMEDIATE; DELETE FROM utterances WHERE session_id = 1;"));
    {
      auto insert = must(db.prepare(kInsertUtterance));
      for (const auto& row : rows) insert_plain(insert, 1, row);
    }
    must(db.execute_batch("COMMIT; UPDATE sessions SET ended_at = started_at + 7200 WHERE id = 1;"));
  }
}
BENCHMARK(BM_ReplaceAndFinishTwoHourMeeting_PlainSqlite)->Unit(benchmark::kMillisecond)->Iterations(5);

// The ratios the store is held to.
const std::map<std::string, double> kGoals = {{"BM_LiveUtterance", 1.5}};

// Prints each store benchmark's time over the plain SQLite one of the same name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      auto at = name.find("_Store");
      if (at == std::string::npos) continue;
      std::string plain = name;
      plain.replace(at, 6, "_PlainSqlite");
      if (auto found = times_.find(plain); found != times_.end() && found->second > 0) {
        const std::string base = name.substr(0, at);
        const auto goal = kGoals.find(base);
        fmt::print("{}: {:.2f}x plain SQLite{}\n", base, time / found->second,
                   goal == kGoals.end() ? "" : fmt::format(" (goal <= {:.1f}x)", goal->second));
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
