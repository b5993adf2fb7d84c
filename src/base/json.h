#pragma once
// The one strict reader for JSON from outside (files, sockets, child processes, model replies).
//
// Only the forward declarations of nlohmann are included here, to keep this header light; a .cpp that
// uses the values includes <nlohmann/json.hpp> itself.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::base::json {

struct ReadOptions {
  // What to do with a member name that appears twice in one object (last_wins keeps the member where it
  // first appeared, with the last value).
  enum class Duplicates { refuse, last_wins } duplicates = Duplicates::refuse;
  // Members of the top-level object whose value, when an object, keeps the last of repeated names even
  // while `duplicates` refuses them elsewhere (maps where a later entry is meant to win).
  std::span<const std::string_view> last_wins_top_members = {};
  // Most arrays and objects that may enclose one another; one level more is refused.
  std::size_t max_depth = 128;
  // A surrogate escape (u+D800 to u+DFFF written as backslash-u) that is not half of a pair is refused
  // unless this is set; then it reads as U+FFFD. Browsers write such escapes for text cut inside an emoji (JSON.stringify).
  bool replace_lone_surrogates = false;
};

// Reads exactly one JSON value from `text` (whitespace around it allowed). Non-negative integers become
// number_unsigned (full u64 range), negative ones number_integer, fractions and exponents number_float;
// an integer outside those ranges, invalid UTF-8 in a string and any text after the value are refused.
// Errors are one line ending with " at line L column C" (1-based; the column counts bytes).
Result<nlohmann::json> parse(std::string_view text, const ReadOptions& options = {});
// The same, keeping members in the order they were written (for records whose member order is fixed).
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ReadOptions& options = {});

// For answering a message the reader refused: the compact JSON text of the top-level member `name` of an
// object, when it is a string or a non-negative integer named exactly once before any syntax error (lone
// surrogate escapes read as U+FFFD). Nothing when it cannot be told.
std::optional<std::string> salvage_member(std::string_view text, std::string_view name);

// Accepts a record given either as an object (returned unchanged) or as an array of its member values in
// the order of `member_names` (returned as an object with those names; a shorter array leaves the last
// members out). Anything else is "expected a record".
Result<nlohmann::json> record_fields(const nlohmann::json& value,
                                     std::span<const std::string_view> member_names);
Result<nlohmann::ordered_json> record_fields(const nlohmann::ordered_json& value,
                                             std::span<const std::string_view> member_names);

// The first balanced object of `reply`, from its "{" to the matching "}" (braces inside strings not
// counted, brackets ignored); none when there is no "{" or the braces never balance.
std::optional<std::string_view> first_json_object(std::string_view reply);
// For a text that begins at "{": the longest prefix ending where a string or container closed inside
// the outer object that, closed with the containers still open there, parses; or none.
std::optional<std::string> truncated_json_cut_points(std::string_view text);

// The member `name` of `object`; none when it is absent or `object` is not an object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name);
// The text of the member `name`, for readers that take what is there and pass over the rest: none (or
// empty) when the member is absent or not a string, or `object` is not an object.
const std::string* find_text(const nlohmann::json& object, std::string_view name);
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name);
std::string text_or_empty(const nlohmann::json& object, std::string_view name);
// The text as a JSON string, or null when there is none (nlohmann::json or ordered_json, as the caller
// builds).
template <class Json>
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Compact JSON text (no spaces, UTF-8 kept as is); invalid UTF-8 in strings becomes U+FFFD instead of
// throwing. For database columns and wire formats.
std::string to_compact_string(const nlohmann::json& value);
std::string to_compact_string(const nlohmann::ordered_json& value);
// The compact JSON text of a value, for payloads and command lines (the same text as to_compact_string).
std::string value_to_string(const nlohmann::json& value);

}  // namespace corvalune::base::json
