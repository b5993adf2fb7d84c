// The upgrade driver: the early chain for versions 2 to 12, the step 12→13, then the step loop,
// which re-reads the version before every step and runs the step only when the version matches.
// A failed step is rolled back, so the database keeps the version of the last completed step and
// the next start resumes from there.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/schema.h"
#include "store/schema_internal.h"
#include "store/sqlite.h"

namespace corvalune::store {

namespace schema_internal {

// Brings a transcript database from its stored schema version to a chosen one and holds small SQL
// helpers for that work. upgrade_schema aims at the current version and then has the lookup
// indexes and label order ensured. upgrade_schema_until checks the range, passes versions up to 12
// to run_early_chain, calls step_12_to_13 and walks kStepLoop from top to bottom. Rows of that
// table are linked only by user_version in the database, so each step has to stamp its target
// before the next row can match. Errors travel as Result values, and TRY returns at the first one.
std::string describe(std::string_view failure_text, std::string_view cause) {
  std::string text(failure_text);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, cause);
  return text;
}

Result<void> execute(Connection& db, std::string_view sql) {
  return db.execute_batch(std::string(sql));
}

// The comparison is exact, including letter case, although SQLite itself ignores ASCII case in
// column names; pass the name spelled as it stands in the list.
bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& column : columns) {
    if (column == name) return true;
  }
  return false;
}

Result<std::int64_t> query_integer(Connection& db, std::string_view sql) {
  auto statement = TRY(db.prepare(sql));
  // An empty result counts as 0, so a caller cannot tell "no row" from a stored 0.
  if (!TRY(statement.step())) return 0;
  return statement.column_int64(0);
}

Result<bool> object_exists(Connection& db, std::string_view type, std::string_view name) {
  auto statement =
      TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2)"));
  TRY(statement.bind_all(type, name));
  if (!TRY(statement.step())) return false;
  return statement.column_int64(0) != 0;
}

}  // namespace schema_internal

namespace {

using namespace schema_internal;

// The range is inclusive at both ends, and first differs from last only where one step serves
// several starting versions.
struct LoopStep {
  std::int64_t first;  // the step runs when the version lies in [first, last]
  std::int64_t last;
  std::int64_t target;
  std::string_view read_failure;  // failure of the re-read before the step; empty: the bare error
  Result<void> (*run)(Connection&);
};

// Rows must stay in ascending order, because the loop passes over the table once and stops at the
// first target that is too high. The row 20 to 24 overlaps the next one: a database at 21 jumps to
// 24 in one step, and one already at 24 runs the combined step too, before 24→25.
constexpr std::array kStepLoop = {
    LoopStep{13, 13, 14, "read migrated transcript schema: {}", step_13_to_14},
    LoopStep{14, 14, 15, "read controller transcript schema: {}", step_14_to_15},
    LoopStep{15, 15, 16, "read resumable transcript schema: {}", step_15_to_16},
    LoopStep{16, 16, 17, "read answer-kind transcript schema: {}", step_16_to_17},
    LoopStep{17, 17, 18, "read subject-anchor transcript schema: {}", step_17_to_18},
    LoopStep{18, 18, 19, "read verified-quote transcript schema: {}", step_18_to_19},
    LoopStep{19, 19, 20, "read saved-summary transcript schema: {}", step_19_to_20},
    LoopStep{20, 24, 24, "read combined transcript schema: {}", step_combined_to_24},
    LoopStep{24, 24, 25, "read subject-binding transcript schema: {}", step_24_to_25},
    LoopStep{25, 25, 26, "read active-index transcript schema: {}", step_25_to_26},
    LoopStep{26, 26, 27, "read summary-template transcript schema: {}", step_26_to_27},
    LoopStep{27, 27, 28, "read custom-template transcript schema: {}", step_27_to_28},
    LoopStep{28, 28, 29, "read imported-recording transcript schema: {}", step_28_to_29},
    LoopStep{29, 29, 30, "read branch-timeframe transcript schema: {}", step_29_to_30},
    LoopStep{30, 30, 31, "read recording-label transcript schema: {}", step_30_to_31},
    LoopStep{31, 31, 32, "read vector-digest transcript schema: {}", step_31_to_32},
    LoopStep{32, 32, 33, {}, step_32_to_33},
    LoopStep{33, 33, 34, {}, step_33_to_34},
    LoopStep{34, 34, 35, {}, step_34_to_35},
    LoopStep{35, 35, 36, {}, step_35_to_36},
    LoopStep{36, 36, 37, {}, step_36_to_37},
    LoopStep{37, 37, 38, {}, step_37_to_38},
    LoopStep{38, 38, 39, {}, step_38_to_39},
    LoopStep{39, 39, 40, {}, step_39_to_40},
    LoopStep{40, 40, 41, {}, step_40_to_41},
    LoopStep{41, 41, 42, {}, step_41_to_42},
    LoopStep{42, 42, 43, {}, step_42_to_43},
    LoopStep{43, 43, 44, {}, step_43_to_44},
    LoopStep{44, 44, 45, {}, step_44_to_45},
    LoopStep{45, 45, 46, {}, step_45_to_46},
    LoopStep{46, 46, 47, {}, step_46_to_47},
    LoopStep{47, 47, 48, {}, step_47_to_48},
    LoopStep{48, 48, 49, {}, step_48_to_49},
    LoopStep{49, 49, 50, {}, step_49_to_50},
    LoopStep{50, 50, 51, {}, step_50_to_51},
    LoopStep{51, 51, 52, {}, step_51_to_52},
    LoopStep{52, 52, 53, {}, step_52_to_53},
};

// Runs one unit of the chain; a failure leaves no transaction open behind it.
Result<void> run_rolled_back_on_failure(Connection& db, Result<void> (*run)(Connection&)) {
  // The result is stored before the rollback so that the caller receives the step's own error.
  auto result = run(db);
  if (!result) db.rollback_quietly();
  return result;
}

constexpr std::int64_t kLastEarlyVersion = 12;

}  // namespace

Result<std::int64_t> read_user_version(Connection& db) {
  auto statement = TRY(db.prepare("PRAGMA user_version"));
  // A missing row is an error here, not 0 as in query_integer, since 0 is a real value: SQLite
  // reports it for a database that was never stamped.
  if (!TRY(statement.step())) return fail(uncoded, "PRAGMA user_version returned no row");
  return statement.column_int64(0);
}

Result<void> upgrade_schema(Connection& db, std::int64_t from_version) {
  TRY(upgrade_schema_until(db, from_version, schema::kCurrentVersion));
  TRY(ensure_lookup_indexes(db));
  return ensure_label_order(db);
}

Result<void> upgrade_schema_until(Connection& db, std::int64_t from_version, std::int64_t target_version) {
  // The check comes before any statement runs, so a database newer than this program is refused
  // unchanged.
  if (from_version < schema::kOldestUpgradableVersion || from_version > schema::kCurrentVersion) {
    return fail(uncoded, fmt::format("unsupported transcript database schema {}; expected {}", from_version,
                            schema::kCurrentVersion));
  }

  if (from_version <= kLastEarlyVersion) {
    if (auto chained = run_early_chain(db, from_version, target_version); !chained) {
      db.rollback_quietly();
      return chained;
    }
    // The chain always continues with 12→13, without reading the version first.
    if (target_version <= kLastEarlyVersion) return ok();
    TRY(run_rolled_back_on_failure(db, step_12_to_13));
  }

  for (const LoopStep& step : kStepLoop) {
    // A step that would overshoot ends the loop: with target 22, a database from 19 stops at 20,
    // because the next row leads straight to 24.
    if (step.target > target_version) break;
    auto version = read_user_version(db);
    if (!version) {
      if (step.read_failure.empty()) return fail(version.error());
      return fail(uncoded, describe(step.read_failure, version.error().text()));
    }
    // Rows below the stored version are passed over, which lets one table serve any start from 13
    // up. The test uses the version just read, not from_version.
    if (*version < step.first || *version > step.last) continue;
    TRY(run_rolled_back_on_failure(db, step.run));
  }
  return ok();
}

}  // namespace corvalune::store
