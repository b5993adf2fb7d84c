#pragma once
// Settings rows: one text value per key in the `settings` table. A key without a row means "not set";
// the reader applies its own default.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/slot.h"

namespace corvalune::store {

class StoreHandle;

// The stored text, none when the key has no row, or the failure text.
Result<std::optional<std::string>> load_setting(StoreHandle& store, std::string_view key);
// The stored text, or none when the key has no row or the store is missing, not open or cannot be read:
// for a reader whose default applies either way.
std::optional<std::string> setting_or_none(StoreHandle& store, std::string_view key);
std::optional<std::string> setting_or_none(const base::Slot<StoreHandle>& store, std::string_view key);
// Inserts the row, or replaces only the value of an existing one.
Result<void> save_setting(StoreHandle& store, std::string_view key, std::string_view value);

}  // namespace corvalune::store

namespace corvalune::store {

// Writes every row in one transaction: either all of them are stored or none is.
Result<void> save_settings(StoreHandle& store,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> rows);

}  // namespace corvalune::store
