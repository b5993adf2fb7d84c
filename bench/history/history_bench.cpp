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
// The import and its bare copy run in turn in the same process, seven pairs of them (fifteen of the
// smaller merge), and each figure is the median of the pairs' ratios, printed with the lowest and highest:
// on a shared machine the bare copy alone moves by a sixth from run to run, and a change of load then
// falls on both sides of a pair.
//
// The history is generated once per run, in one transaction on a plain connection with the store's
// triggers switched off (the export copies tables and never reads the search tables they feed).

#include <algorithm>
#include <chrono>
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
#include "history_transfer/history_file/history_import.h"
#include "store/recording_list.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"

namespace {

using namespace corvalune;
namespace fs = std::filesystem;

constexpr int kRecordings = 2000;
constexpr int kUtterancesPerRecording = 500;
constexpr double kImportGoal = 1.1;  // the import's CPU time over the bare SQLite copy of the same rows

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

// CPU seconds of every thread of the process so far: the import's own reading thread counts too.
double process_cpu_seconds() { return bench::cpu_millis(bench::CpuOf::process) / 1e3; }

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
      // What the transcript triggers would have written for the meetings list.
      "INSERT INTO recording_line_counts(session_id, speaker, lines) "
      "SELECT session_id, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) FROM utterances "
      "GROUP BY 1, 2;"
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

// The CPU time of all the process's threads and the wall time of one run, in seconds.
struct Cost {
  double cpu = 0;
  double wall = 0;
};

// Both clocks from when it was made.
class Stopwatch {
 public:
  Cost elapsed() const {
    return {process_cpu_seconds() - cpu_,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count()};
  }

 private:
  double cpu_ = process_cpu_seconds();
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
};

// An import until it returned, and until the full-text rows it left to be built after it returned were
// written: the second is counted to the same end as the bare copy.
struct ImportCost {
  Cost returned;
  Cost with_full_text;
};

// What the import into an empty store leaves besides its time: its peak memory, and how long the
// meetings list's first page and the newest recording's transcript took to read once it returned.
struct ImportEffects {
  std::int64_t peak_kib = 0;
  std::int64_t peak_growth_kib = 0;
  double listed_ms = 0;
};

// Into an empty store: every recording is new, so every row goes through the merge, and every
// recording through the rows the store's schema derives from it.
ImportCost import_into_empty_store(const History& data, ImportEffects& effects) {
  TempFolder target;
  auto store = must(store::StoreHandle::open(target.path()));
  reset_peak_rss();
  const std::int64_t before = status_kib("VmRSS");
  ImportCost cost;
  const Stopwatch clock;
  const auto imported = must(store::transfer::import_history_file(*store, data.file));
  cost.returned = clock.elapsed();
  if (imported.counters.recordings_added != kRecordings) std::abort();
  effects.peak_kib = std::max(effects.peak_kib, status_kib("VmHWM"));
  effects.peak_growth_kib = std::max(effects.peak_growth_kib, status_kib("VmHWM") - before);
  // The imported recordings are listed and open as soon as the import returns: the meetings list's
  // first page and the newest recording's first transcript page, read at once (beside the full-text
  // build, and counted with it).
  const Stopwatch listing;
  const auto cards = must(store::recent_recording_cards(*store, store::RecordingCardQuery{}));
  if (cards.size() != 30 || must(store->session_utterances_page(cards.front().id, 100, 0)).size() != 100) {
    std::abort();
  }
  effects.listed_ms = std::max(effects.listed_ms, listing.elapsed().wall * 1000);
  store->wait_for_full_text();
  cost.with_full_text = clock.elapsed();
  return cost;
}

// A connection to the store in `target` with the file attached as `f` and the triggers off, for a bare
// copy; the store's schema is made (or brought up) by the same open as the import's, and the connection
// gets the settings the import gives its own (history_import.cpp): the store's, then a 32 MiB page cache
// and statement journals in memory. With SQLite's default 2 MiB cache the copy would write out and read
// back the pages of the transcript's indexes many times over, and flatter the import.
store::Connection bare_copy_connection(const fs::path& target, const fs::path& file) {
  must(store::StoreHandle::open(target));  // the same open as the import's, then closes
  auto db = must(store::Connection::open((target / "corvalune.db").string()));
  must(db.execute_batch("PRAGMA synchronous = NORMAL; PRAGMA temp_store = 2; PRAGMA cache_size = -32768;"));
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  must(store::execute_with_text(db, "ATTACH DATABASE ?1 AS f", file.string()));
  return db;
}

// `statement` with the full-text index's automerge off, and its stored setting back as it was after:
// the import's full-text build holds merging back for its own statements in the same way (a bare copy
// merging as it goes would do more work than the import and flatter it).
std::string with_merges_held_back(std::string_view statement) {
  return fmt::format(
      "CREATE TEMP TABLE held_automerge AS SELECT v FROM utterances_fts_config WHERE k = 'automerge';"
      "INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('automerge', 0);"
      "{}"
      "INSERT INTO utterances_fts(utterances_fts, rank) "
      "VALUES ('automerge', COALESCE((SELECT v FROM temp.held_automerge), 4));"
      "DELETE FROM utterances_fts_config WHERE k = 'automerge' AND NOT EXISTS (SELECT 1 FROM temp.held_automerge);"
      "DROP TABLE temp.held_automerge;",
      statement);
}

// The meetings list's line counts of the copied transcript rows (what the store's transcript triggers
// derive), completed by the rows' condition.
constexpr std::string_view kBareLineCounts =
    "INSERT INTO recording_line_counts(session_id, speaker, lines) "
    "SELECT session_id, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) FROM utterances ";

// The same rows into an empty store by INSERT … SELECT from the attached file, with no checks, no
// merge and the ids kept, then the full-text rows in one statement (what the schema derives that
// costs anything).
Cost bare_copy_into_empty_store(const History& data) {
  TempFolder target;
  auto db = bare_copy_connection(target.path(), data.file);
  const Stopwatch clock;
  must(db.execute_batch(
      "BEGIN;"
      "INSERT INTO sessions(id, started_at, ended_at, title, summary, summary_version) "
      "SELECT id, started_at, ended_at, title, summary, summary_version FROM f.sessions ORDER BY rowid;"
      "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text) "
      "SELECT id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text "
      "FROM f.utterances ORDER BY rowid;"
      "INSERT INTO session_labels(session_id, label) SELECT session_id, label FROM f.session_labels;" +
      std::string(kBareLineCounts) + "WHERE true GROUP BY 1, 2;" +
      with_merges_held_back("INSERT INTO utterances_fts(rowid, text) SELECT id, text FROM utterances ORDER BY id;") +
      "COMMIT"));
  return clock.elapsed();
}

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

ImportCost import_into_large_store(const LargeStore& data) {
  TempFolder target;
  data.copy_to(target.path());
  auto store = must(store::StoreHandle::open(target.path()));
  ImportCost cost;
  const Stopwatch clock;
  const auto imported = must(store::transfer::import_history_file(*store, data.file));
  cost.returned = clock.elapsed();
  if (imported.counters.recordings_added != kMergedRecordings) std::abort();
  store->wait_for_full_text();
  cost.with_full_text = clock.elapsed();
  return cost;
}

// The same 500 recordings copied by SQLite alone into a copy of the same store: new recording ids above
// the store's, the transcript rows given to them, then their full-text rows.
Cost bare_copy_into_large_store(const LargeStore& data) {
  TempFolder target;
  data.copy_to(target.path());
  auto db = bare_copy_connection(target.path(), data.file);
  const Stopwatch clock;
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
      "SELECT session_id + (SELECT recording FROM temp.last), label FROM f.session_labels;" +
      std::string(kBareLineCounts) + "WHERE id > (SELECT utterance FROM temp.last) GROUP BY 1, 2;" +
      with_merges_held_back("INSERT INTO utterances_fts(rowid, text) SELECT id, text FROM utterances "
                            "WHERE id > (SELECT utterance FROM temp.last) ORDER BY id;") +
      "COMMIT"));
  return clock.elapsed();
}

// An import and its bare copy, run in turn in the same process (import, copy, import, copy …), so a
// change in the machine's load falls on both sides of a pair; each pair gives one ratio. The smaller
// comparison runs more pairs: it takes a fifth of the time, and a short run moves more with the load.
constexpr int kPairs = 7;
constexpr int kLargeStorePairs = 15;

struct Comparison {
  std::string what;
  std::vector<ImportCost> imports;
  std::vector<Cost> copies;
};

// The comparisons that ran, for the reporter.
std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> ran;
  return ran;
}

// The benchmark's time is the import's wall time until it returns.
template <class Import, class Copy>
void compare(benchmark::State& state, std::string what, Import&& import, Copy&& copy) {
  Comparison comparison{.what = std::move(what), .imports = {}, .copies = {}};
  for (auto _ : state) {
    comparison.imports.push_back(import());
    comparison.copies.push_back(copy());
    state.SetIterationTime(comparison.imports.back().returned.wall);
  }
  comparisons().push_back(std::move(comparison));
}

void BM_ImportHistory(benchmark::State& state) {
  auto& data = history();
  ImportEffects effects;
  compare(state, "into an empty store", [&] { return import_into_empty_store(data, effects); },
          [&] { return bare_copy_into_empty_store(data); });
  state.counters["peak_rss_MiB"] = static_cast<double>(effects.peak_kib) / 1024;
  state.counters["peak_growth_MiB"] = static_cast<double>(effects.peak_growth_kib) / 1024;
  state.counters["listed_and_opened_ms"] = effects.listed_ms;
}
BENCHMARK(BM_ImportHistory)->Unit(benchmark::kMillisecond)->Iterations(kPairs)->UseManualTime();

void BM_ImportIntoLargeStore(benchmark::State& state) {
  auto& data = large_store();
  compare(state, "500 recordings into 5,000", [&] { return import_into_large_store(data); },
          [&] { return bare_copy_into_large_store(data); });
}
BENCHMARK(BM_ImportIntoLargeStore)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kLargeStorePairs)
    ->UseManualTime();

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

// The median of `values`, with the lowest and the highest.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median =
      values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {.median = median, .low = values.front(), .high = values.back()};
}

// One figure of each pair of a comparison.
template <class Figure>
Spread over_pairs(const Comparison& comparison, Figure&& figure) {
  std::vector<double> values;
  for (std::size_t i = 0; i < comparison.imports.size(); ++i) {
    values.push_back(figure(comparison.imports[i], comparison.copies[i]));
  }
  return spread(std::move(values));
}

std::string ratio_text(const Spread& ratio) {
  return fmt::format("{:.2f}x (pairs {:.2f}-{:.2f}x)", ratio.median, ratio.low, ratio.high);
}

std::string seconds_text(const Spread& seconds) {
  return fmt::format("{:.2f} s ({:.2f}-{:.2f})", seconds.median, seconds.low, seconds.high);
}

// Prints export and import times over the VACUUM INTO of the same database, and each import against its
// bare copy: the median of the pairs' ratios, and the lowest and highest of them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto vacuum = times_.find("BM_VacuumInto");
    if (vacuum != times_.end() && vacuum->second > 0) {
      if (auto found = times_.find("BM_ExportHistory"); found != times_.end()) {
        fmt::print("BM_ExportHistory: {:.2f}x VACUUM INTO\n", found->second / vacuum->second);
      }
    }
    for (const auto& comparison : comparisons()) {
      if (comparison.imports.empty()) continue;
      const auto cpu_with_full_text = over_pairs(comparison, [](const ImportCost& import, const Cost& copy) {
        return import.with_full_text.cpu / copy.cpu;
      });
      const bool met = cpu_with_full_text.median <= kImportGoal;
      fmt::print("Import {} against the bare copy, {} pairs run in turn (median of the pairs' ratios):\n",
                 comparison.what, comparison.imports.size());
      fmt::print("  CPU time of all threads, with its full-text rows: {} (goal <= {:.1f}x): {}\n",
                 ratio_text(cpu_with_full_text), kImportGoal, met ? "met" : "MISSED");
      fmt::print("  CPU time of all threads, until it returns:        {}\n",
                 ratio_text(over_pairs(comparison, [](const ImportCost& import, const Cost& copy) {
                   return import.returned.cpu / copy.cpu;
                 })));
      fmt::print("  wall time, with its full-text rows:               {}\n",
                 ratio_text(over_pairs(comparison, [](const ImportCost& import, const Cost& copy) {
                   return import.with_full_text.wall / copy.wall;
                 })));
      fmt::print("  wall time, until it returns:                      {}\n",
                 ratio_text(over_pairs(comparison, [](const ImportCost& import, const Cost& copy) {
                   return import.returned.wall / copy.wall;
                 })));
      const auto seconds = [&](auto&& figure) {
        return seconds_text(over_pairs(comparison, [&](const ImportCost& import, const Cost& copy) {
          return figure(import, copy);
        }));
      };
      fmt::print("  the import: CPU {} until it returns, {} with its full-text rows; wall {} and {}\n",
                 seconds([](const ImportCost& import, const Cost&) { return import.returned.cpu; }),
                 seconds([](const ImportCost& import, const Cost&) { return import.with_full_text.cpu; }),
                 seconds([](const ImportCost& import, const Cost&) { return import.returned.wall; }),
                 seconds([](const ImportCost& import, const Cost&) { return import.with_full_text.wall; }));
      fmt::print("  the bare copy: CPU {}, wall {}\n",
                 seconds([](const ImportCost&, const Cost& copy) { return copy.cpu; }),
                 seconds([](const ImportCost&, const Cost& copy) { return copy.wall; }));
      if (vacuum != times_.end() && vacuum->second > 0 && comparison.what == "into an empty store") {
        const auto wall = [](auto&& figure, const Comparison& ran) {
          return over_pairs(ran, [&](const ImportCost& import, const Cost& copy) { return figure(import, copy); })
              .median;
        };
        fmt::print("  by wall time over VACUUM INTO: the import {:.2f}x until it returns, the bare copy {:.2f}x\n",
                   wall([](const ImportCost& import, const Cost&) { return import.returned.wall; }, comparison) *
                       1000 / vacuum->second,
                   wall([](const ImportCost&, const Cost& copy) { return copy.wall; }, comparison) * 1000 /
                       vacuum->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;  // ms
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
