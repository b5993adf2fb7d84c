// History export and import of a large history (2,000 recordings of 500 utterances each), beside
// SQLite's own VACUUM INTO of the same database, so the cost of the format and of the merge shows as a
// ratio; the import also reports its peak memory. A bare copy shows the floor under any import: SQLite
// alone writing the same rows, with the store's indexes and full-text index, from the same file. After
// each import the meetings list's first page and the newest recording's transcript are read at once, and
// the time they took is printed (the imported recordings must be there as soon as the import returns).
// Beside the wall-time ratio the import is also set against the bare copy by the CPU time of all the
// process's threads, which holds still on a machine where other work shares the core: until the import
// returns, and with the full-text rows it leaves to be built after it returned. The same again for 500
// recordings merged into a store of 5,000, where each recording of the file is looked up in the store.
//
// The import and its bare copy run three times each, their CPU times summed, so one slow run on a
// shared machine moves the ratio less.
//
// The history is generated once per run, in one transaction on a plain connection with the store's
// triggers switched off (the export copies tables and never reads the search tables they feed).

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "history_transfer/history_export.h"
#include "store/recording_list.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "store/transfer/history_import.h"
#include "support/bench_support.h"

namespace {

using namespace corvalune;
namespace fs = std::filesystem;

constexpr int kRecordings = 2000;
constexpr int kUtterancesPerRecording = 500;
constexpr double kImportGoal = 1.2;  // the import's time over the bare SQLite copy of the same rows

using bench::must;
using bench::TempFolder;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::int64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// CPU seconds of every thread of the process so far. Beside the wall time, for a machine whose other
// work takes turns on the same core: the import's own reading thread counts too.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// `recordings` recordings of `utterances` rows each, the first starting after `first_start` and each
// `spacing` seconds after the one before; `topic` is what their utterances are about.
void generate(const fs::path& data_dir, int recordings = kRecordings, int utterances = kUtterancesPerRecording,
              std::int64_t first_start = 1'600'000'000, std::int64_t spacing = 7200,
              std::string_view topic = "the quarterly plan") {
  must(store::StoreHandle::open(data_dir));  // creates the schema, then closes
  auto db = must(store::Connection::open((data_dir / "corvalune.db").string()));
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  must(db.execute_batch("BEGIN"));
  auto session =
      must(db.prepare("INSERT INTO sessions(id, started_at, ended_at, title, summary, summary_version) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 1)"));
  auto utterance = must(db.prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'en', ?9)"));
  auto label = must(db.prepare("INSERT INTO session_labels(session_id, label) VALUES (?1, ?2)"));
  const char* speakers[] = {"Ana", "Bo", "Chen", "Dara"};
  for (std::int64_t r = 1; r <= recordings; ++r) {
    const std::int64_t started = first_start + r * spacing;
    session.reset();
    must(session.bind_all(r, started, started + 3600, fmt::format("Meeting {}", r),
                          fmt::format("Summary of meeting {}: decisions, owners and next steps.", r)));
    must(session.execute());
    label.reset();
    must(label.bind_all(r, r % 2 ? "team" : "clients"));
    must(label.execute());
    for (std::int64_t i = 0; i < utterances; ++i) {
      utterance.reset();
      must(utterance.bind_all(
          r, i, fmt::format("mic:{}", i), i % 2 ? "system" : "microphone", i * 7000, i * 7000 + 6000,
          started + i * 7, speakers[i % 4],
          fmt::format("utterance {} of meeting {} about {} and the next steps", i, r, topic)));
      must(utterance.execute());
    }
  }
  must(db.execute_batch(
      "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 50) "
      "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
      "SELECT 1700000000 + value, 'Question ' || value, 'all', '[1,2,3]', 'answered' FROM n;"
      "COMMIT"));
}

struct History {
  History() {
    const fs::path data = folder.path() / "data";
    fs::create_directories(data);
    generate(data);
    store = must(store::StoreHandle::open(data));
    file = folder.path() / "history.corvalune";
    must(history_transfer::write_history_file(*store, file, {}));
  }

  TempFolder folder;
  std::unique_ptr<store::StoreHandle> store;
  fs::path file;  // an exported history file, for the import
};

History& history() {
  static History generated;
  return generated;
}

void BM_ExportHistory(benchmark::State& state) {
  auto& data = history();
  const fs::path target = data.folder.path() / "export.corvalune";
  for (auto _ : state) must(history_transfer::write_history_file(*data.store, target, {}));
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}
BENCHMARK(BM_ExportHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VacuumInto(benchmark::State& state) {
  auto& data = history();
  const fs::path target = data.folder.path() / "vacuum.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    auto db = must(data.store->connection());
    must(store::execute_with_text(*db, "VACUUM INTO ?1", target.string()));
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}
BENCHMARK(BM_VacuumInto)->Unit(benchmark::kMillisecond)->Iterations(3);

// Into an empty store: every recording is new, so every row goes through the merge, and every
// recording through the rows the store's schema derives from it.
void BM_ImportHistory(benchmark::State& state) {
  auto& data = history();
  std::int64_t peak_growth_kib = 0;
  std::int64_t peak_kib = 0;
  double listed_ms = 0;
  double cpu_seconds = 0;
  double with_full_text_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder target;
    auto store = must(store::StoreHandle::open(target.path()));
    reset_peak_rss();
    const std::int64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    const double cpu_before = process_cpu_seconds();
    const auto imported = must(store::transfer::import_history_file(*store, data.file));
    cpu_seconds += process_cpu_seconds() - cpu_before;
    state.PauseTiming();

    if (imported.counters.recordings_added != kRecordings) std::abort();
    peak_kib = std::max(peak_kib, status_kib("VmHWM"));
    peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - before);
    // The imported recordings are listed and open as soon as the import returns: the meetings list's
    // first page and the newest recording's first transcript page, read at once.
    const auto listing = std::chrono::steady_clock::now();
    const auto cards = must(store::recent_recording_cards(*store, store::RecordingCardQuery{}));
    if (cards.size() != 30 || must(store->session_utterances_page(cards.front().id, 100, 0)).size() != 100) {
      std::abort();
    }
    listed_ms = std::max(listed_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                              listing).count());
    // The full-text rows built after the import returned (the list above ran beside that build).
    store->wait_for_full_text();
    with_full_text_seconds += process_cpu_seconds() - cpu_before;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024;
  state.counters["listed_and_opened_ms"] = listed_ms;
  state.counters["process_cpu_s"] = cpu_seconds;
  state.counters["with_full_text_cpu_s"] = with_full_text_seconds;
}
BENCHMARK(BM_ImportHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows into an empty store by INSERT … SELECT from the attached file, with no checks, no
// merge and the ids kept, then the full-text rows in one statement (what the schema derives that
// costs anything).
void BM_BareSqliteCopy(benchmark::State& state) {
  auto& data = history();
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder target;
    must(store::StoreHandle::open(target.path()));  // creates the schema, then closes
    auto db = must(store::Connection::open((target.path() / "corvalune.db").string()));
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    must(store::execute_with_text(db, "ATTACH DATABASE ?1 AS f", data.file.string()));
    state.ResumeTiming();
    const double cpu_before = process_cpu_seconds();
    must(db.execute_batch(
        "BEGIN;"
        "INSERT INTO sessions(id, started_at, ended_at, title, summary, summary_version) "
        "SELECT id, started_at, ended_at, title, summary, summary_version FROM f.sessions ORDER BY rowid;"
        "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text) "
        "SELECT id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text "
        "FROM f.utterances ORDER BY rowid;"
        "INSERT INTO session_labels(session_id, label) SELECT session_id, label FROM f.session_labels;"
        "INSERT INTO utterances_fts(rowid, text) SELECT id, text FROM utterances ORDER BY id;"
        "COMMIT"));
    cpu_seconds += process_cpu_seconds() - cpu_before;
  }
  state.counters["process_cpu_s"] = cpu_seconds;
}
BENCHMARK(BM_BareSqliteCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

// Merging into a large store: 500 new recordings (of 500 rows) from a file into a store that holds 5,000
// recordings (of 50 rows) already, each recording of the file looked up among those of the store.
constexpr int kLargeStoreRecordings = 5000;
constexpr int kLargeStoreUtterances = 50;
constexpr int kMergedRecordings = 500;

struct LargeStore {
  LargeStore() {
    const fs::path data = folder.path() / "large";
    fs::create_directories(data);
    generate(data, kLargeStoreRecordings, kLargeStoreUtterances);
    {
      auto db = must(store::Connection::open((data / "corvalune.db").string()));
      must(db.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES ('rebuild')"));
    }
    database = data / "corvalune.db";
    const fs::path source = folder.path() / "source";
    fs::create_directories(source);
    // Starting after the store's recordings, so each is new to it.
    generate(source, kMergedRecordings, kUtterancesPerRecording, 1'900'000'000);
    auto store = must(store::StoreHandle::open(source));
    file = folder.path() / "merged.corvalune";
    must(history_transfer::write_history_file(*store, file, {}));
  }
  // A copy of the large store in `target`.
  void copy_to(const fs::path& target) const {
    fs::copy_file(database, target / "corvalune.db");
  }

  TempFolder folder;
  fs::path database;
  fs::path file;
};

LargeStore& large_store() {
  static LargeStore generated;
  return generated;
}

void BM_ImportIntoLargeStore(benchmark::State& state) {
  auto& data = large_store();
  double cpu_seconds = 0;
  double with_full_text_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder target;
    data.copy_to(target.path());
    auto store = must(store::StoreHandle::open(target.path()));
    state.ResumeTiming();
    const double cpu_before = process_cpu_seconds();
    const auto imported = must(store::transfer::import_history_file(*store, data.file));
    cpu_seconds += process_cpu_seconds() - cpu_before;
    state.PauseTiming();
    if (imported.counters.recordings_added != kMergedRecordings) std::abort();
    store->wait_for_full_text();
    with_full_text_seconds += process_cpu_seconds() - cpu_before;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["process_cpu_s"] = cpu_seconds;
  state.counters["with_full_text_cpu_s"] = with_full_text_seconds;
}
BENCHMARK(BM_ImportIntoLargeStore)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 500 recordings copied by SQLite alone into a copy of the same store: new recording ids above
// the store's, the transcript rows given to them, then their full-text rows.
void BM_BareCopyIntoLargeStore(benchmark::State& state) {
  auto& data = large_store();
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder target;
    data.copy_to(target.path());
    must(store::StoreHandle::open(target.path()));  // the same open as the import's, then closes
    auto db = must(store::Connection::open((target.path() / "corvalune.db").string()));
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    must(store::execute_with_text(db, "ATTACH DATABASE ?1 AS f", data.file.string()));
    state.ResumeTiming();
    const double cpu_before = process_cpu_seconds();
    must(db.execute_batch(
        "BEGIN;"
        "CREATE TEMP TABLE last(utterance INTEGER, recording INTEGER);"
        "INSERT INTO temp.last SELECT (SELECT MAX(id) FROM utterances), (SELECT MAX(id) FROM sessions);"
        "INSERT INTO sessions(id, started_at, ended_at, title, summary, summary_version) "
        "SELECT id + (SELECT recording FROM temp.last), started_at, ended_at, title, summary, summary_version "
        "FROM f.sessions ORDER BY rowid;"
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text) "
        "SELECT session_id + (SELECT recording FROM temp.last), idx, stable_id, source, start_ms, end_ms, ts, "
        "speaker, lang, text FROM f.utterances ORDER BY rowid;"
        "INSERT INTO session_labels(session_id, label) "
        "SELECT session_id + (SELECT recording FROM temp.last), label FROM f.session_labels;"
        "INSERT INTO utterances_fts(rowid, text) SELECT id, text FROM utterances "
        "WHERE id > (SELECT utterance FROM temp.last) ORDER BY id;"
        "COMMIT"));
    cpu_seconds += process_cpu_seconds() - cpu_before;
  }
  state.counters["process_cpu_s"] = cpu_seconds;
}
BENCHMARK(BM_BareCopyIntoLargeStore)->Unit(benchmark::kMillisecond)->Iterations(3);

// 600 recordings imported into a store of 600 whose recordings all start at the same second as the
// file's (/0), or each at its own (/1). A file recording without an import digest that starts with
// saved ones is told apart from them by its transcript; every saved transcript is read once per import,
// not once per file recording, so the shared start costs about what distinct starts do.
constexpr int kSameStartRecordings = 600;
constexpr int kSameStartUtterances = 20;

struct SameStart {
  explicit SameStart(std::int64_t spacing) {
    const fs::path data = folder.path() / "store";
    fs::create_directories(data);
    generate(data, kSameStartRecordings, kSameStartUtterances, 1'600'000'000, spacing);
    database = data / "corvalune.db";
    const fs::path source = folder.path() / "source";
    fs::create_directories(source);
    // The same starts, other transcripts: every recording of the file is new to the store.
    generate(source, kSameStartRecordings, kSameStartUtterances, 1'600'000'000, spacing, "the hiring plan");
    auto store = must(store::StoreHandle::open(source));
    file = folder.path() / "same-start.corvalune";
    must(history_transfer::write_history_file(*store, file, {}));
  }

  TempFolder folder;
  fs::path database;
  fs::path file;
};

void BM_ImportSameStart(benchmark::State& state) {
  static SameStart shared(0);
  static SameStart distinct(7200);
  auto& data = state.range(0) == 0 ? shared : distinct;
  for (auto _ : state) {
    state.PauseTiming();
    TempFolder target;
    fs::copy_file(data.database, target.path() / "corvalune.db");
    auto store = must(store::StoreHandle::open(target.path()));
    state.ResumeTiming();
    const auto imported = must(store::transfer::import_history_file(*store, data.file));
    state.PauseTiming();
    if (imported.counters.recordings_added != kSameStartRecordings) std::abort();
    store->wait_for_full_text();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportSameStart)->ArgName("distinct_starts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints export and import times over the VACUUM INTO of the same database.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (auto cpu = run.counters.find("process_cpu_s"); cpu != run.counters.end()) {
        cpu_[run.run_name.function_name] = cpu->second;
      }
      if (auto cpu = run.counters.find("with_full_text_cpu_s"); cpu != run.counters.end()) {
        with_full_text_[run.run_name.function_name] = cpu->second;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Each ratio whose two runs ran (a filter may leave some out).
    const auto vacuum = times_.find("BM_VacuumInto");
    if (vacuum != times_.end() && vacuum->second > 0) {
      for (const char* name : {"BM_ExportHistory", "BM_ImportHistory", "BM_BareSqliteCopy"}) {
        if (auto found = times_.find(name); found != times_.end()) {
          fmt::print("{}: {:.2f}x VACUUM INTO\n", name, found->second / vacuum->second);
        }
      }
    }
    const auto import = times_.find("BM_ImportHistory");
    const auto bare = times_.find("BM_BareSqliteCopy");
    if (import != times_.end() && bare != times_.end() && bare->second > 0) {
      fmt::print("BM_ImportHistory: {:.2f}x the bare SQLite copy of the same rows (goal <= {:.1f}x)\n",
                 import->second / bare->second, kImportGoal);
    }
    // By the CPU time of all threads: the import until it returns, and with the full-text rows it leaves
    // to be built afterwards (the goal: counted to the same end as the bare copy).
    for (const auto& [import_name, bare_name, what] :
         {std::tuple{"BM_ImportHistory", "BM_BareSqliteCopy", "into an empty store"},
          std::tuple{"BM_ImportIntoLargeStore", "BM_BareCopyIntoLargeStore", "500 recordings into 5,000"}}) {
      const auto import_cpu = cpu_.find(import_name);
      const auto bare_cpu = cpu_.find(bare_name);
      if (import_cpu == cpu_.end() || bare_cpu == cpu_.end() || bare_cpu->second <= 0) continue;
      fmt::print("{} ({}): {:.2f}x the bare copy in CPU time of all threads until it returns\n", import_name,
                 what, import_cpu->second / bare_cpu->second);
      if (auto with = with_full_text_.find(import_name); with != with_full_text_.end()) {
        const double ratio = with->second / bare_cpu->second;
        fmt::print("{} ({}): {:.2f}x with its full-text rows built after it returned (goal <= {:.1f}x): {}\n",
                   import_name, what, ratio, kImportGoal, ratio <= kImportGoal ? "met" : "MISSED");
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
  std::map<std::string, double> with_full_text_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
