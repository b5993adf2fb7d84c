// Store throughput: live utterance inserts, and replacing + finishing the transcript of a two-hour
// meeting, each beside plain SQLite doing the same rows on the same schema, so the overhead of the
// store's locks and bookkeeping shows as a ratio (of wall time and of the process's CPU time, which
// other work on a shared machine disturbs less). Finishing is measured twice: a meeting whose speakers
// alternate, so no paragraph merges, and meetings of 2,000 to 16,000 rows spoken in runs of one speaker,
// whose rows merge; the plain reference then does the same deletes and updates in the same statements as
// the store, one set-based statement each (rows a statement at a time would cost the plain side a flush of
// the full-text index's pending terms per row and flatter the store). Beside
// the ratio, the store's own growth from each meeting size to the next, twice as long: finishing must
// grow with the rows, not faster. Also the first page of the meetings list (30 cards) over histories of
// 500 to 80,000 recordings, with and without a label filter (a label on one recording in 1,000, on one in
// 20, on every other one and on every other one of the older half alone), against its goal in milliseconds:
// the page must not grow with the history; and the same page over recordings of 50 to 8,000 lines, which
// must not grow with the length of the meetings.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "store/recording_edits.h"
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
  // The first row makes the recording and prepares the statement, as the plain side's set-up does.
  must(store->append_live_utterance(must(store->write_gate()), meeting_row(i++)));
  for (auto _ : state) {
    auto gate = must(store->write_gate());
    must(store->append_live_utterance(gate, meeting_row(i++)));
  }
  state.SetItemsProcessed(state.iterations());
}
// One row is a short commit: a burst of other work on the machine moves a single run's figure by more than
// the goal's margin, so each of the pair runs fifteen times, the two interleaved (see main), and the
// medians are compared.
BENCHMARK(BM_LiveUtterance_Store)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_LiveUtterance_PlainSqlite(benchmark::State& state) {
  TempFolder temp;
  auto db = plain_database(temp.path());
  auto insert = must(db.prepare(kInsertUtterance));
  int i = 0;
  insert_plain(insert, 1, meeting_row(i++));  // as the store's side starts
  for (auto _ : state) insert_plain(insert, 1, meeting_row(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveUtterance_PlainSqlite)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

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
    ->MeasureProcessCPUTime()
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The plain side of a rewrite does what the store does in the same statements, so the ratio shows the
// store's own cost and not a different way of writing: the rows gathered in a temporary table and
// written in one statement (one per row would flush the full-text index's pending terms at each), with
// the store's larger page cache for a long transcript.
constexpr const char* kPlainIncoming =
    "CREATE TEMP TABLE IF NOT EXISTS incoming (idx INTEGER NOT NULL, stable_id TEXT NOT NULL, source TEXT NOT NULL, "
    "start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, ts INTEGER NOT NULL, speaker TEXT, text TEXT NOT NULL);"
    "DELETE FROM temp.incoming;";
constexpr std::size_t kPlainLongTranscript = 4000;  // the store's own threshold for its larger cache

void plain_cache_for(store::Connection& db, std::size_t rows) {
  must(db.execute_batch(rows > kPlainLongTranscript ? "PRAGMA cache_size = -32768" : "PRAGMA cache_size = -2000"));
}

// Replaces recording 1's rows with `rows` in one transaction, set-based.
void plain_replace(store::Connection& db, const std::vector<store::TranscriptRow>& rows) {
  must(db.execute_batch("BEGIN IMMEDIATE; DELETE FROM utterances WHERE session_id = 1;"));
  must(db.execute_batch(kPlainIncoming));
  {
    auto stage = must(db.prepare("INSERT INTO temp.incoming(idx, stable_id, source, start_ms, end_ms, ts, speaker, "
                                 "text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    for (const auto& row : rows) {
      stage.reset();
      must(stage.bind_all(row.index, row.stable_id, row.source, row.start_ms, row.end_ms,
                          std::int64_t{1'700'000'000}, row.speaker, row.text));
      must(stage.execute());
    }
  }
  must(db.execute_batch(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "SELECT 1, idx, stable_id, source, start_ms, end_ms, ts, speaker, text FROM temp.incoming ORDER BY rowid;"
      "DELETE FROM temp.incoming; COMMIT;"));
}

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
    plain_cache_for(db, rows.size());
    plain_replace(db, rows);
    must(db.execute_batch("UPDATE sessions SET ended_at = started_at + 7200 WHERE id = 1;"));
  }
}
BENCHMARK(BM_ReplaceAndFinishTwoHourMeeting_PlainSqlite)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// A meeting spoken in runs: four rows of one speaker and source, 600 ms apart, then the next speaker.
// Each run becomes one paragraph when the recording finishes.
store::TranscriptRow run_row(int i) {
  const char* speakers[] = {"Ana", "Bo", "Chen"};
  const int run = i / 4;
  return {fmt::format("mic:{}", i),
          run % 2 ? "system" : "microphone",
          fmt::format("utterance {} about the quarterly plan and the next steps for the team (final)", i),
          std::string(speakers[run % 3]),
          i,
          i * 3600,
          i * 3600 + 3000};
}

// What the paragraph merge does to run_row(0 … rows-1): the rows it deletes, and each paragraph's first
// row with its joined text and end.
struct MergePlan {
  std::vector<std::int64_t> deleted;
  struct Paragraph {
    std::int64_t row = 0;
    std::string text;
    std::int64_t end_ms = 0;
  };
  std::vector<Paragraph> paragraphs;
};

MergePlan merge_plan(int rows) {
  MergePlan plan;
  for (int i = 0; i < rows; ++i) {
    const auto row = run_row(i);
    if (i % 4 == 0) {
      plan.paragraphs.push_back({i, row.text, row.end_ms});
    } else {
      plan.paragraphs.back().text += " " + row.text;
      plan.paragraphs.back().end_ms = row.end_ms;
      plan.deleted.push_back(i);
    }
  }
  return plan;
}

void BM_FinishMergingMeeting_Store(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<store::TranscriptRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back(run_row(i));
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder temp;
    auto store = must(store::StoreHandle::open(temp.path()));
    {
      auto gate = must(store->write_gate());
      for (int i = 0; i < count; ++i) must(store->append_live_utterance(gate, meeting_row(i)));
    }
    state.ResumeTiming();
    auto gate = must(store->write_gate());
    must(store->replace_session_utterances(gate, rows));
    must(store->finish_recording(gate, store::RecordingEnd::from_utterances()));
  }
}
BENCHMARK(BM_FinishMergingMeeting_Store)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FinishMergingMeeting_PlainSqlite(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<store::TranscriptRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back(run_row(i));
  const MergePlan plan = merge_plan(count);
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder temp;
    auto db = plain_database(temp.path());
    {
      auto insert = must(db.prepare(kInsertUtterance));
      for (int i = 0; i < count; ++i) insert_plain(insert, 1, meeting_row(i));
    }
    state.ResumeTiming();
    // The rows replaced in one transaction; then, in another, the rows read back in order as the merge
    // reads them, the joined rows deleted in one statement and the paragraphs written in one, and the end.
    plain_cache_for(db, rows.size());
    plain_replace(db, rows);
    must(db.execute_batch("BEGIN IMMEDIATE;"));
    std::vector<std::int64_t> ids;  // of the rows in order
    ids.reserve(rows.size());
    {
      auto read = must(db.prepare("SELECT id, source, speaker, text, start_ms, end_ms FROM utterances "
                                  "WHERE session_id = 1 ORDER BY start_ms, idx, id"));
      while (must(read.step())) {
        ids.push_back(read.column_int64(0));
        benchmark::DoNotOptimize(read.column_text(3).size());
      }
    }
    {
      std::string joined = "[";
      for (const auto row : plan.deleted) {
        if (joined.size() > 1) joined += ',';
        joined += std::to_string(ids[static_cast<std::size_t>(row)]);
      }
      joined += ']';
      auto remove = must(db.prepare("DELETE FROM utterances WHERE id IN (SELECT value FROM json_each(?1))"));
      must(remove.bind_all(joined));
      must(remove.execute());
      must(db.execute_batch("CREATE TEMP TABLE IF NOT EXISTS merged (id INTEGER PRIMARY KEY, text TEXT NOT NULL, "
                            "end_ms INTEGER NOT NULL); DELETE FROM temp.merged;"));
      auto stage = must(db.prepare("INSERT INTO temp.merged(id, text, end_ms) VALUES(?1, ?2, ?3)"));
      for (const auto& paragraph : plan.paragraphs) {
        stage.reset();
        must(stage.bind_all(ids[static_cast<std::size_t>(paragraph.row)], paragraph.text, paragraph.end_ms));
        must(stage.execute());
      }
      must(db.execute_batch("UPDATE utterances SET text = p.text, end_ms = p.end_ms FROM temp.merged AS p "
                            "WHERE utterances.id = p.id; DELETE FROM temp.merged;"));
    }
    must(db.execute_batch("UPDATE sessions SET ended_at = started_at + 7200 WHERE id = 1; COMMIT;"));
  }
}
BENCHMARK(BM_FinishMergingMeeting_PlainSqlite)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

constexpr int kListUtterancesPerRecording = 200;
// Histories larger than this hold fewer rows per recording, so 80,000 recordings fit in a bench run: the
// page reads the recordings' index, one transcript probe per candidate and the page's own rows.
constexpr int kListFullRecordingsUpTo = 20000;
constexpr int kListLargeUtterancesPerRecording = 20;
constexpr double kListPageGoalMs = 10.0;
// A page that grows with the history reads forty times as many rows at 20,000 recordings as at 500.
constexpr double kListFlatGoal = 2.0;

// A finished history of `recordings` recordings of 200 utterances each (20 above 20,000 recordings; three
// speakers, a generic label among them), the label "team" on every other one, "sprint" on one in 20,
// "rare" on one in 1,000 and "archive" on every other one of the older half alone (a common label that
// no recent recording carries); written on a plain connection with the triggers off.
void generate_history(const fs::path& data_dir, int recordings, int utterances_per_recording = 0) {
  must(store::StoreHandle::open(data_dir));  // creates the schema, then closes
  auto db = must(store::Connection::open((data_dir / "corvalune.db").string()));
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  must(db.execute_batch("BEGIN"));
  auto session =
      must(db.prepare("INSERT INTO sessions(id, started_at, ended_at, title) VALUES (?1, ?2, ?3, ?4)"));
  auto utterance = must(db.prepare(kInsertUtterance));
  auto label = must(db.prepare("INSERT INTO session_labels(session_id, label) VALUES (?1, ?2)"));
  auto add_label = [&](std::int64_t recording, const char* name) {
    label.reset();
    must(label.bind_all(recording, name));
    must(label.execute());
  };
  const char* speakers[] = {"Ana", "Bo", "Speaker 3"};
  for (std::int64_t r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'600'000'000 + r * 7200;
    session.reset();
    must(session.bind_all(r, started, started + 3600, fmt::format("Meeting {}", r)));
    must(session.execute());
    if (r % 2 == 0) add_label(r, "team");
    if (r % 1000 == 1) add_label(r, "rare");
    if (r % 20 == 3) add_label(r, "sprint");
    if (r <= recordings / 2 && r % 2 == 0) add_label(r, "archive");
    const int utterances = utterances_per_recording > 0      ? utterances_per_recording
                           : recordings > kListFullRecordingsUpTo ? kListLargeUtterancesPerRecording
                                                                  : kListUtterancesPerRecording;
    for (std::int64_t i = 0; i < utterances; ++i) {
      utterance.reset();
      must(utterance.bind_all(r, i, fmt::format("mic:{}", i), i % 2 ? "system" : "microphone", i * 7000,
                              i * 7000 + 6000, started + i * 7, speakers[i % 3],
                              fmt::format("utterance {} of meeting {} about the plan", i, r)));
      must(utterance.execute());
    }
  }
  // What the label and transcript triggers would have written: the labels in the meetings list's order,
  // and each recording's lines per speaker.
  must(db.execute_batch("INSERT INTO session_label_order(label, started_at, session_id) "
                        "SELECT l.label, s.started_at, s.id FROM session_labels l JOIN sessions s ON s.id = l.session_id;"
                        "INSERT INTO recording_line_counts(session_id, speaker, lines) "
                        "SELECT session_id, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) "
                        "FROM utterances GROUP BY 1, 2;"
                        "COMMIT"));
}

// One generated history per size (and length of its recordings), shared by the list benchmarks and
// removed at exit.
const fs::path& history_of(int recordings, int utterances_per_recording = 0) {
  static std::map<std::pair<int, int>, std::unique_ptr<TempFolder>> histories;
  auto& folder = histories[{recordings, utterances_per_recording}];
  if (!folder) {
    folder = std::make_unique<TempFolder>();
    generate_history(folder->path(), recordings, utterances_per_recording);
  }
  return folder->path();
}

// The first page of the meetings list, as recent_sessions answers it; range(1): 0 without a label
// filter, 1 with "rare" (one recording in 1,000), 2 with "team" (every other recording), 3 with "sprint"
// (one in 20), 4 with "archive" (every other recording of the older half).
void BM_RecentSessions(benchmark::State& state) {
  const int recordings = static_cast<int>(state.range(0));
  auto store = must(store::StoreHandle::open(history_of(recordings)));
  store::RecordingCardQuery query;
  query.limit = 30;
  const char* labels[] = {nullptr, "rare", "team", "sprint", "archive"};
  if (const char* label = labels[state.range(1)]) query.label = label;
  // Recordings that carry the label: "rare" on 1, 1001, …; "sprint" on 3, 23, …; "team" on every other one.
  const std::size_t labelled[] = {static_cast<std::size_t>(recordings), static_cast<std::size_t>((recordings + 999) / 1000),
                                  static_cast<std::size_t>(recordings / 2),
                                  static_cast<std::size_t>((recordings + 17) / 20),
                                  static_cast<std::size_t>(recordings / 4)};
  const std::size_t expected = labelled[state.range(1)];
  for (auto _ : state) {
    const auto cards = must(store::recent_recording_cards(*store, query));
    if (cards.size() != std::min<std::size_t>(expected, 30)) std::abort();
    benchmark::DoNotOptimize(store::recording_cards_json(cards).size());
  }
  state.counters["cards"] = static_cast<double>(std::min<std::size_t>(expected, 30));
}
BENCHMARK(BM_RecentSessions)
    ->ArgsProduct({{500, 5000, 10000, 20000, 40000, 80000}, {0, 1, 2, 3, 4}})
    ->ArgNames({"recordings", "label"})
    ->Unit(benchmark::kMillisecond);

// The first page of the meetings list over recordings of 50 lines, 2,000 (a two-hour meeting) and 8,000
// each: a card's line count and speakers must not cost a read of its transcript.
constexpr int kLengthRecordings = 100;

void BM_RecentSessionsByLength(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  auto store = must(store::StoreHandle::open(history_of(kLengthRecordings, lines)));
  store::RecordingCardQuery query;
  query.limit = 30;
  for (auto _ : state) {
    const auto cards = must(store::recent_recording_cards(*store, query));
    if (cards.size() != 30 || cards.front().utterances != lines || cards.front().speakers.size() != 2) std::abort();
    benchmark::DoNotOptimize(store::recording_cards_json(cards).size());
  }
}
BENCHMARK(BM_RecentSessionsByLength)->ArgName("lines")->Arg(50)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// Deleting one meeting from a history of 5,000 meetings of 200 lines each, its words indexed for full-text
// search, to the deletion's answer: the store's eraser then takes its words out of the index and the log on
// a thread of its own (bench_delete times that too). Each iteration deletes another meeting.
void BM_DeleteRecording(benchmark::State& state) {
  static TempFolder folder;
  static const bool generated = [] {
    generate_history(folder.path(), 5000);
    auto db = must(store::Connection::open((folder.path() / "corvalune.db").string()));
    must(db.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES ('rebuild')"));
    return true;
  }();
  benchmark::DoNotOptimize(generated);
  auto store = must(store::StoreHandle::open(folder.path()));
  const auto unchanged = [](std::string_view stored, std::int64_t) -> Result<std::string> {
    return std::string(stored);
  };
  static std::int64_t next = 1;
  for (auto _ : state) must(store::delete_saved_recording(*store, next++, unchanged));
}
BENCHMARK(BM_DeleteRecording)->Iterations(5)->Unit(benchmark::kMillisecond);

// The ratios the store is held to, by the benchmark's name without its arguments.
const std::map<std::string, double> kGoals = {{"BM_LiveUtterance", 1.1},
                                              {"BM_ReplaceAndFinishTwoHourMeeting", 1.3},
                                              {"BM_FinishMergingMeeting", 1.3}};

// How much finishing a merging meeting may grow when the meeting is twice as long.
constexpr double kDoublingGoal = 2.2;

std::string run_key(const benchmark::BenchmarkReporter::Run& run) {
  return run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
}

// Prints each store benchmark's time over the plain SQLite one of the same name and arguments (the
// medians of those that repeat), by wall time and by CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration ? run.repetitions > 1 : run.aggregate_name != "median") continue;
      const auto cards = run.counters.find("cards");
      times_[run_key(run)] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(),
                              cards == run.counters.end() ? 0.0 : cards->second.value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* filters[] = {"no label filter", "label on 1 in 1,000", "label on every other", "label on 1 in 20",
                             "label on every other of the older half"};
    for (const auto& [name, time] : times_) {
      if (!name.starts_with("BM_RecentSessions/")) continue;
      int recordings = 0;
      int label = 0;
      if (std::sscanf(name.c_str(), "BM_RecentSessions/recordings:%d/label:%d", &recordings, &label) != 2) continue;
      // The CPU time beside the wall time: on a shared machine the wall time also counts waits for a core.
      fmt::print("{} recordings, {}, a page of 30: {:.2f} ms by wall time, {:.2f} ms by CPU time (goal <= {:.0f} ms) "
                 "{} by CPU time, {} by wall time\n",
                 recordings, filters[label], time.wall, time.cpu, kListPageGoalMs,
                 time.cpu <= kListPageGoalMs ? "ok" : "MISSED", time.wall <= kListPageGoalMs ? "ok" : "MISSED");
    }
    for (const auto& [name, time] : times_) {
      int lines = 0;
      if (std::sscanf(name.c_str(), "BM_RecentSessionsByLength/lines:%d", &lines) != 1) continue;
      fmt::print("{} lines per recording, a page of 30: {:.2f} ms by wall time, {:.2f} ms by CPU time "
                 "(goal <= {:.0f} ms) {} by CPU time, {} by wall time\n",
                 lines, time.wall, time.cpu, kListPageGoalMs, time.cpu <= kListPageGoalMs ? "ok" : "MISSED",
                 time.wall <= kListPageGoalMs ? "ok" : "MISSED");
    }
    // Flat: the page over the largest history beside the page over the smallest, for each filter, per card
    // (a label on one recording in 1,000 fills 1 card at 500 recordings and 20 at 20,000).
    for (int label = 0; label < 5; ++label) {
      const auto smallest = times_.find(fmt::format("BM_RecentSessions/recordings:500/label:{}", label));
      const auto largest = times_.find(fmt::format("BM_RecentSessions/recordings:20000/label:{}", label));
      if (smallest == times_.end() || largest == times_.end() || smallest->second.cpu <= 0 ||
          smallest->second.cards <= 0 || largest->second.cards <= 0)
        continue;
      const double growth =
          (largest->second.cpu / largest->second.cards) / (smallest->second.cpu / smallest->second.cards);
      fmt::print("{}, per card of the page: 20000 recordings over 500: x{:.2f} by CPU time (goal <= x{:.1f}, flat) {}\n",
                 filters[label], growth, kListFlatGoal, growth <= kListFlatGoal ? "ok" : "MISSED");
    }
    for (const auto& [name, time] : times_) {
      auto at = name.find("_Store");
      if (at == std::string::npos) continue;
      std::string plain = name;
      plain.replace(at, 6, "_PlainSqlite");
      auto found = times_.find(plain);
      if (found == times_.end() || found->second.wall <= 0 || found->second.cpu <= 0) continue;
      const std::string base = name.substr(0, at);
      const auto goal = kGoals.find(base);
      const double wall = time.wall / found->second.wall;
      const double cpu = time.cpu / found->second.cpu;
      // The machine the benches run on is shared: the CPU ratio is the one that decides.
      const auto verdict = [&](double limit) {
        return fmt::format(" (goal <= {:.1f}x) {} by CPU time, {} by wall time", limit, cpu <= limit ? "ok" : "MISSED",
                           wall <= limit ? "ok" : "MISSED");
      };
      fmt::print("{}{}: {:.2f}x plain SQLite by wall time, {:.2f}x by CPU time{}\n", base, name.substr(at + 6), wall,
                 cpu, goal == kGoals.end() ? "" : verdict(goal->second));
    }
    // Finishing a merging meeting twice as long: the store's CPU time over that of the size before.
    for (const auto& [name, time] : times_) {
      int rows = 0;
      if (std::sscanf(name.c_str(), "BM_FinishMergingMeeting_Store/%d", &rows) != 1) continue;
      const auto half = times_.find(fmt::format("BM_FinishMergingMeeting_Store/{}", rows / 2));
      if (half == times_.end() || half->second.cpu <= 0) continue;
      const double growth = time.cpu / half->second.cpu;
      fmt::print("BM_FinishMergingMeeting_Store: {} rows over {}: x{:.2f} by CPU time, x{:.2f} by wall time "
                 "(goal <= x{:.1f}) {} by CPU time\n",
                 rows, rows / 2, growth, time.wall / half->second.wall, kDoublingGoal,
                 growth <= kDoublingGoal ? "ok" : "MISSED");
    }
  }

 private:
  struct Times {
    double wall = 0;
    double cpu = 0;
    double cards = 0;  // of a meetings list page
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of all benchmarks run in a random order, so each store benchmark and its plain SQLite
  // counterpart alternate: run one after the other, a change in the machine's load during the run fell on
  // one side of the ratio alone. A flag given on the command line comes later and wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
