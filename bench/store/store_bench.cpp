// Store throughput: live utterance inserts, and replacing + finishing the transcript of a two-hour
// meeting, each beside plain SQLite doing the same rows on the same schema, so the overhead of the
// store's locks and bookkeeping shows as a ratio. Also the first page of the meetings list (30 cards)
// over histories of 500 and 5,000 recordings, against its goal in milliseconds: the page must not grow
// with the history.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "store/recording_list.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"

namespace {

using namespace corvalune;
namespace fs = std::filesystem;

constexpr int kMeetingUtterances = 2000;  // about two hours of speech

using bench::must;
using bench::TempFolder;

store::TranscriptRow meeting_row(int i) {
  const char* speakers[] = {"Ana", "Bo", "Chen"};
  return {fmt::format("mic:{}", i),
          i % 2 ? "system" : "microphone",
          fmt::format("utterance {} about the quarterly plan and the next steps for the team", i),
          std::string(speakers[i % 3]),
          i,
          i * 3600,
          i * 3600 + 3000};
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
// Each timing is short beside what other work on the machine can add to one of them, so each pair is
// repeated and compared by its medians.
BENCHMARK(BM_ReplaceAndFinishTwoHourMeeting_Store)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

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
BENCHMARK(BM_ReplaceAndFinishTwoHourMeeting_PlainSqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

constexpr int kListUtterancesPerRecording = 200;
constexpr double kListPageGoalMs = 10.0;

// A finished history of `recordings` recordings of 200 utterances each (three speakers, a generic label
// among them), a label on every other one; written on a plain connection with the triggers off.
void generate_history(const fs::path& data_dir, int recordings) {
  must(store::StoreHandle::open(data_dir));  // creates the schema, then closes
  auto db = must(store::Connection::open((data_dir / "corvalune.db").string()));
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  must(db.execute_batch("BEGIN"));
  auto session =
      must(db.prepare("INSERT INTO sessions(id, started_at, ended_at, title) VALUES (?1, ?2, ?3, ?4)"));
  auto utterance = must(db.prepare(kInsertUtterance));
  auto label = must(db.prepare("INSERT INTO session_labels(session_id, label) VALUES (?1, ?2)"));
  const char* speakers[] = {"Ana", "Bo", "Speaker 3"};
  for (std::int64_t r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'600'000'000 + r * 7200;
    session.reset();
    must(session.bind_all(r, started, started + 3600, fmt::format("Meeting {}", r)));
    must(session.execute());
    if (r % 2 == 0) {
      label.reset();
      must(label.bind_all(r, "team"));
      must(label.execute());
    }
    for (std::int64_t i = 0; i < kListUtterancesPerRecording; ++i) {
      utterance.reset();
      must(utterance.bind_all(r, i, fmt::format("mic:{}", i), i % 2 ? "system" : "microphone", i * 7000,
                              i * 7000 + 6000, started + i * 7, speakers[i % 3],
                              fmt::format("utterance {} of meeting {} about the plan", i, r)));
      must(utterance.execute());
    }
  }
  must(db.execute_batch("COMMIT"));
}

// The first page of the meetings list, as recent_sessions answers it.
void BM_RecentSessions(benchmark::State& state) {
  TempFolder temp;
  generate_history(temp.path(), static_cast<int>(state.range(0)));
  auto store = must(store::StoreHandle::open(temp.path()));
  store::RecordingCardQuery query;
  query.limit = 30;
  for (auto _ : state) {
    const auto cards = must(store::recent_recording_cards(*store, query));
    if (cards.size() != 30) std::abort();
    benchmark::DoNotOptimize(store::recording_cards_json(cards).size());
  }
}
BENCHMARK(BM_RecentSessions)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The ratios the store is held to.
const std::map<std::string, double> kGoals = {{"BM_LiveUtterance", 1.5},
                                              {"BM_ReplaceAndFinishTwoHourMeeting", 1.3}};

// Prints each store benchmark's time over the plain SQLite one of the same name (the medians of those
// that repeat).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      } else if (run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      if (name.starts_with("BM_RecentSessions/")) {
        fmt::print("{} recordings, a page of 30: {:.2f} ms (goal <= {:.0f} ms)\n", name.substr(18), time,
                   kListPageGoalMs);
      }
    }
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
