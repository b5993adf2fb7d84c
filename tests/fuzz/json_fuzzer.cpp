// The strict JSON reader of base/: every option set, the ordered reader, the salvage of a refused
// message's id, the record form, and the compact writer over what was read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = corvalune::base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 3> kMembers = {"id", "name", "value"};

  auto strict = json::parse(text);
  if (strict) {
    (void)json::to_compact_string(*strict);
    (void)json::record_fields(*strict, kMembers);
  }
  auto lenient = json::parse_ordered(text, {.duplicates = json::ReadOptions::Duplicates::last_wins,
                                            .max_depth = 8,
                                            .replace_lone_surrogates = true});
  if (lenient) {
    const auto compact = json::to_compact_string(*lenient);
    // What was written reads back to the same value.
    auto again = json::parse_ordered(compact, {.duplicates = json::ReadOptions::Duplicates::last_wins,
                                               .replace_lone_surrogates = true});
    if (!again || *again != *lenient) __builtin_trap();
    (void)json::record_fields(*lenient, kMembers);
  }
  (void)json::salvage_member(text, "id");
  return 0;
}
