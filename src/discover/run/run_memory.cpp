/*
 * Fixes the values that must not move while a run, or one pass of it, is working.
 * freeze_memory_snapshot holds the store's connection while it looks for a stored snapshot in the
 * run's row and, when there is none, copies the current counters there; MemorySnapshot turns them
 * to and from the stored text. capture_pass_values reads the clock, the local zone and one switch.
 */
#include "discover/run/run_memory.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "discover/run/switches.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {

// The ordered JSON type keeps source_revision first; the plain one would sort the keys.
std::string MemorySnapshot::to_json() const {
  nlohmann::ordered_json out;
  out["source_revision"] = source_revision;
  out["ledger_revision"] = ledger_revision;
  return base::json::to_compact_string(out);
}

Result<MemorySnapshot> MemorySnapshot::from_json(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  // A parsed number above INT64_MAX is held as unsigned and would turn negative when read as
  // signed, so 9223372036854775808 is refused. A number written as 1.0 is refused too, being a
  // float.
  const auto integer = [](const nlohmann::json& v) -> Result<std::int64_t> {
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return fail(uncoded, std::string("invalid type: expected an integer"));
    return v.get<std::int64_t>();
  };
  if (value.is_array()) {
    if (value.size() != 2) return fail(uncoded, std::string("invalid length: expected 2 values"));
    return MemorySnapshot{TRY(integer(value[0])), TRY(integer(value[1]))};
  }
  if (!value.is_object()) return fail(uncoded, std::string("invalid type: expected a snapshot"));
  // With the size fixed at two and both names present, no third member can be there.
  if (value.size() != 2 || !value.contains("source_revision") || !value.contains("ledger_revision"))
    return fail(uncoded, std::string("expected exactly source_revision and ledger_revision"));
  return MemorySnapshot{TRY(integer(value["source_revision"])), TRY(integer(value["ledger_revision"]))};
}

std::optional<MemorySnapshot> freeze_memory_snapshot(store::StoreHandle& store, std::int64_t run_id) {
  auto db = store.connection();
  if (!db) return std::nullopt;
  auto freeze = [&]() -> Result<MemorySnapshot> {
    auto read = TRY((*db)->prepare("SELECT memory_snapshot FROM research_runs WHERE id=?1"));
    TRY(read.bind(1, run_id));
    if (!TRY(read.step())) return fail(uncoded, std::string("no run"));
    // A stored snapshot ends the work here, whether or not its text can be read, so the row is not
    // overwritten.
    if (auto stored = TRY(read.column_strict_optional_text(0))) return MemorySnapshot::from_json(*stored);
    auto state =
        TRY((*db)->prepare("SELECT source_revision, ledger_revision FROM memory_state WHERE id = 1"));
    if (!TRY(state.step())) return fail(uncoded, std::string("no memory state"));
    const MemorySnapshot snapshot{TRY(state.column_strict_int64(0)), TRY(state.column_strict_int64(1))};
    auto write = TRY((*db)->prepare("UPDATE research_runs SET memory_snapshot=?1 WHERE id=?2"));
    TRY(write.bind_all(snapshot.to_json(), run_id));
    TRY(write.execute());
    // Reached only after the write succeeded, so a pass does not use counters that a later pass
    // could not read back.
    return snapshot;
  };
  auto snapshot = freeze();
  if (!snapshot) return std::nullopt;
  return *snapshot;
}

PassValues capture_pass_values(const Switches& switches) {
  PassValues values;
  // Clamped before the zone lookup, so the offset belongs to the same moment as `now`; a zone two
  // hours ahead of UTC gives 7200. If the lookup fails, the offset stays 0.
  values.now = std::max<std::int64_t>(0, base::clock().unix_seconds());
  const std::time_t t = static_cast<std::time_t>(values.now);
  std::tm local{};
  if (localtime_r(&t, &local)) values.utc_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  values.span_subject_binding = switches.span_subject_binding_enabled();
  return values;
}

}  // namespace corvalune::discover
