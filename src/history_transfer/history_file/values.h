#pragma once
// Cells as the history import carries them: each keeps its SQLite storage class (null, 64-bit
// integer, 64-bit real, text or blob) from the file to the store, so an empty blob stays an empty
// blob and a number written as text stays text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvalune::store::transfer {

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
// One value per column of a column list.
using Row = std::vector<Value>;
// Column names of one table in the store's declaration order.
using Columns = std::vector<std::string>;

inline std::optional<std::int64_t> as_integer(const Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  return std::nullopt;
}

inline const std::string* as_text(const Value& value) {
  return std::get_if<std::string>(&value);
}

// Position of `name` in `columns`, or none.
inline std::optional<std::size_t> column_index(const Columns& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace corvalune::store::transfer
