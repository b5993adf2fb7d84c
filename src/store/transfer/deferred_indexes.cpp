/*
 * Takes two transcript indexes out of an empty store and puts them back from their saved SQL. The
 * object start() returns is what finish() works from, so it must be kept until then; with nothing
 * deferred its list is empty and finish() does nothing.
 */
#include "store/transfer/deferred_indexes.h"

#include <utility>

namespace corvalune::store::transfer {
namespace {

// Every transcript index but the unique one.
constexpr const char* kDeferrable =
    "SELECT name, sql FROM main.sqlite_schema WHERE type = 'index' AND tbl_name = 'utterances' "
    "AND name IN ('utterances_by_session', 'utterances_by_ts') AND sql IS NOT NULL ORDER BY name";

}  // namespace

Result<DeferredIndexes> DeferredIndexes::start(StoreWriter& store) {
  DeferredIndexes deferred;
  auto* empty = TRY(store.statement("SELECT NOT EXISTS (SELECT 1 FROM main.utterances)"));
  const bool store_empty = TRY(store_step(empty->step())) && empty->column_int64(0) != 0;
  empty->reset();
  if (!store_empty) return deferred;

  // Read out in full before the first drop, since a dropped index has no schema row left to take
  // its definition from.
  std::vector<std::pair<std::string, std::string>> indexes;  // name, definition
  auto* listed = TRY(store.statement(kDeferrable));
  while (TRY(store_step(listed->step())))
    indexes.emplace_back(listed->column_text(0), listed->column_text(1));
  listed->reset();
  for (auto& [name, definition] : indexes) {
    TRY(store.execute("DROP INDEX main." + quote_identifier(name)));
    deferred.definitions_.push_back(std::move(definition));
  }
  return deferred;
}

Result<void> DeferredIndexes::finish(StoreWriter& store) {
  for (const std::string& definition : definitions_) TRY(store.execute(definition));
  // A second call creates nothing; after a failed statement this line isn't reached and the list
  // stays whole.
  definitions_.clear();
  return ok();
}

}  // namespace corvalune::store::transfer
