#pragma once
// The stage reply records as data (see reply_schemas.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvalune::discover::schema_tables {

enum class Kind : std::uint8_t { string, integer, record, strings, records };

struct Field {
  std::string_view path;  // "a" or "a/b" (b of the records inside a)
  Kind kind = Kind::string;
  std::vector<std::string_view> one_of = {};  // enum
  std::string_view pattern = {};              // of the string, or of each string of an array
  std::optional<std::int64_t> min_items = {};
  std::optional<std::int64_t> max_items = {};
  bool non_empty = false;  // minLength 1, of the string or of each string
  std::optional<std::int64_t> minimum = {};
  std::optional<std::int64_t> maximum = {};
  bool optional = false;
};

struct StageRecord {
  std::vector<std::string_view> labels;
  std::vector<Field> fields;
};

const std::vector<StageRecord>& stage_records();

// Labels whose schema is a whole dialogue-graph fragment, and the one known label that gets none.
const std::vector<std::string_view>& fragment_labels();
inline constexpr std::string_view kUndatedStatusLabel = "verify-dialogue-status-undated";

}  // namespace corvalune::discover::schema_tables
