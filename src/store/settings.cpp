/*
 * Reads and writes rows of the settings table over the connection the StoreHandle supplies.
 * load_setting keeps a failure apart from an absent key, while the setting_or_none forms fold both
 * into none. The two writers share one upsert text, and save_settings runs it for all its rows
 * inside one immediate transaction.
 */
#include "store/settings.h"

#include "store/store_handle.h"

namespace corvalune::store {

Result<std::optional<std::string>> load_setting(StoreHandle& store, std::string_view key) {
  auto db = TRY(store.connection());
  auto statement = TRY(db->prepare("SELECT value FROM settings WHERE key = ?1"));
  TRY(statement.bind(1, key));
  if (!TRY(statement.step())) return std::optional<std::string>();
  // A row whose value is not stored as text, NULL included, is a failure rather than "not set".
  return std::optional<std::string>(TRY(statement.column_strict_text(0)));
}

std::optional<std::string> setting_or_none(StoreHandle& store, std::string_view key) {
  if (!store.is_open()) return std::nullopt;
  auto value = load_setting(store, key);
  return value ? *value : std::nullopt;
}

std::optional<std::string> setting_or_none(const base::Slot<StoreHandle>& store, std::string_view key) {
  auto opened = store.get();
  return opened ? setting_or_none(*opened, key) : std::nullopt;
}

namespace {

constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

Result<void> save_setting(StoreHandle& store, std::string_view key, std::string_view value) {
  auto db = TRY(store.connection());
  auto statement = TRY(db->prepare(kUpsertSetting));
  TRY(statement.bind_all(key, value));
  TRY(statement.execute());
  return ok();
}

}  // namespace corvalune::store

#include "store/sql.h"

namespace corvalune::store {

Result<void> save_settings(StoreHandle& store,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  auto db = TRY(store.connection());
  return in_immediate_transaction(*db, [&]() -> Result<void> {
    auto statement = TRY(db->prepare(kUpsertSetting));
    for (const auto& [key, value] : rows) {
      // One prepared statement serves all rows, and SQLite refuses to bind one that was stepped
      // and not reset. When a key occurs twice, the later pair wins.
      statement.reset();
      TRY(statement.bind_all(key, value));
      TRY(statement.execute());
    }
    return ok();
  });
}

}  // namespace corvalune::store
