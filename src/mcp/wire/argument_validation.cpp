/*
 * Judges the arguments of a tool call against a table that pairs a tool name with the argument
 * names it accepts and a check function. validate_tool_arguments finds the entry, refuses names
 * outside its list, then runs the check, and the first failure is the whole answer. The checks are
 * put together from small helpers that return an empty expected on success and an invalid_argument
 * error otherwise. with_recording_ids_as_text is a separate step on a copy; it has to come before
 * validation if integer ids are to pass, because the string rules refuse numbers.
 */
#include "mcp/wire/argument_validation.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "mcp/wire/texts.h"
#include "mcp/wire/tools.h"

namespace corvalune::mcp::wire {
namespace {

using nlohmann::json;
using Check = std::expected<void, ApplicationError>;

// Positions are read as unsigned 64-bit values, but anything above 9223372036854775807 is refused,
// so an accepted bound also fits a signed 64-bit integer.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kMaxListValue = 128;  // characters of one value of a string list

// Takes finished text as it is. Callers with a fixed text wrap it in std::string to reach this
// overload: a bare string_view would select the template below and be read as a format, where a
// brace has a meaning.
std::unexpected<ApplicationError> invalid(std::string message) {
  return std::unexpected(ApplicationError::make(codes::kInvalidArgument, message));
}

// The format arrives as a parameter, not a compile-time constant, hence fmt::runtime. A text whose
// placeholders do not fit the arguments given therefore throws when the error is built, not when
// the code is compiled.
template <class... Args>
std::unexpected<ApplicationError> invalid(std::string_view format, const Args&... args) {
  return invalid(fmt::format(fmt::runtime(format), args...));
}

// The argument, or nullptr when it is missing.
const json* find(const json& arguments, std::string_view name) {
  const auto found = arguments.find(std::string(name));
  return found == arguments.end() ? nullptr : &*found;
}

// Lets a client send "limit": null with the same effect as leaving the argument out. search_help
// does not use it and is stricter.
bool missing_or_null(const json* value) {
  return value == nullptr || value->is_null();
}

// The value must already be known to be a string, since get_ref throws for another type; callers
// test is_string first.
std::size_t characters(const json& value) {
  return base::scalar_count(value.get_ref<const std::string&>());
}

// --- Rule kinds --------------------------------------------------------------------------------------

Check required_string(const json& arguments, std::string_view name, std::size_t max) {
  const json* value = find(arguments, name);
  if (missing_or_null(value)) return invalid(texts::kRequired, name);
  if (!value->is_string()) return invalid(texts::kNotString, name);
  // Length is tested before blankness, so 129 spaces as a recording_id are reported as too long
  // and 128 spaces as empty.
  if (characters(*value) > max) return invalid(texts::kTooLong, name, max);
  if (base::is_blank(value->get_ref<const std::string&>())) return invalid(texts::kEmpty, name);
  return {};
}

// Unlike required_string this lets blank text through: an empty "cursor" passes and goes on as it
// was given.
Check optional_string(const json& arguments, std::string_view name, std::size_t max) {
  const json* value = find(arguments, name);
  if (missing_or_null(value)) return {};
  if (!value->is_string()) return invalid(texts::kNotString, name);
  if (characters(*value) > max) return invalid(texts::kTooLong, name, max);
  return {};
}

Check optional_boolean(const json& arguments, std::string_view name) {
  const json* value = find(arguments, name);
  if (missing_or_null(value) || value->is_boolean()) return {};
  return invalid(texts::kNotBoolean, name);
}

// Only a JSON integer from 0 up counts; the reader keeps negative numbers and fractions apart.
Check optional_integer(const json& arguments, std::string_view name, std::uint64_t min, std::uint64_t max) {
  const json* value = find(arguments, name);
  if (missing_or_null(value)) return {};
  // 10.0 is refused although it is whole, because it is parsed as a floating-point value. A json
  // value built in C++ from a plain int is stored as signed and is refused as well, so test data
  // needs unsigned numbers.
  if (!value->is_number_unsigned()) return invalid(texts::kNotInteger, name);
  const auto number = value->get<std::uint64_t>();
  if (number < min || number > max) return invalid(texts::kOutOfRange, name, min, max);
  return {};
}

Check optional_string_list(const json& arguments, std::string_view name, std::size_t max) {
  const json* value = find(arguments, name);
  if (missing_or_null(value)) return {};
  if (!value->is_array()) return invalid(texts::kNotArray, name);
  // An empty list is an error while null or no list at all passes, so "no filter" is said by
  // leaving the argument out, not by [].
  if (value->empty() || value->size() > max) return invalid(texts::kListLength, name, max);
  for (const json& element : *value) {
    // The type test must stay first, as the two others would throw on a non-string. One bad
    // element refuses the whole list, and the message names the argument, not the element.
    if (!element.is_string() || characters(element) > kMaxListValue ||
        base::is_blank(element.get_ref<const std::string&>())) {
      return invalid(texts::kBadListValue, name);
    }
  }
  return {};
}

// Runs the checks in order and stops at the first failure.
Check first_failure(std::initializer_list<Check> checks) {
  // The results are already computed when this runs, as building the list evaluates each check;
  // only the reporting stops early. A check that relies on an earlier one having passed must
  // therefore not share a list with it.
  for (const Check& check : checks) {
    if (!check) return check;
  }
  return {};
}

// --- Per-tool rules ----------------------------------------------------------------------------------

Check list_recordings(const json& a) {
  // Dates are judged here only as text of at most 512 characters, not by their format. The order
  // of the names decides which error is reported when several are wrong.
  for (const char* name : {"date_from", "date_to", "title_query", "speaker", "cursor"}) {
    if (auto check = optional_string(a, name, 512); !check) return check;
  }
  return first_failure({optional_boolean(a, "has_calendar_context"), optional_integer(a, "limit", 1, 100)});
}

Check get_recording(const json& a) {
  if (auto check = required_string(a, "recording_id", 128); !check) return check;
  for (const char* name :
       {"include_summary", "include_participants", "include_agenda", "include_transcript"}) {
    if (auto check = optional_boolean(a, name); !check) return check;
  }
  return first_failure({optional_integer(a, "limit", 1, 200), optional_string(a, "cursor", 4096)});
}

Check search_transcripts(const json& a) {
  if (auto check = required_string(a, "query", 500); !check) return check;
  for (const char* name : {"date_from", "date_to", "speaker"}) {
    if (auto check = optional_string(a, name, 512); !check) return check;
  }
  if (auto check = optional_string_list(a, "recording_ids", 100); !check) return check;
  if (auto check = optional_string(a, "source", 32); !check) return check;
  // Missing and null both mean no choice and pass. The comparison is exact, so "System" is refused
  // with this message, while a text of more than 32 characters has already failed above as too
  // long.
  if (const json* source = find(a, "source");
      source != nullptr && source->is_string() && *source != "system" && *source != "microphone") {
    return invalid(std::string(texts::kBadSource));
  }
  return first_failure({optional_boolean(a, "semantic_fallback"), optional_integer(a, "limit", 1, 50)});
}

// Either a time range or utterance ids. "Present" counts a null value; "given" does not.
Check transcript_range_choice(const json& a) {
  const json* start = find(a, "start_ms");
  const json* end = find(a, "end_ms");
  const bool ids_given = !missing_or_null(find(a, "utterance_ids"));
  if (start == nullptr && end == nullptr) {
    if (ids_given) return {};
    return invalid(std::string(texts::kRangeOrIds));
  }
  // A bound that is merely null still counts as present, so {"start_ms": null, "utterance_ids":
  // ["u1"]} is refused here, and {"start_ms": null} alone goes on to the message about both
  // bounds.
  if (ids_given) return invalid(std::string(texts::kRangeOrIds));
  // Types were checked before: each bound is now null, absent or a non-negative integer.
  if (missing_or_null(start) || missing_or_null(end)) return invalid(std::string(texts::kBothBounds));
  // Equal bounds pass: 500 to 500 is accepted, 500 to 499 is not.
  if (end->get<std::uint64_t>() < start->get<std::uint64_t>())
    return invalid(std::string(texts::kReversedRange));
  return {};
}

Check transcript_range_fields(const json& a) {
  return first_failure(
      {required_string(a, "recording_id", 128), optional_integer(a, "start_ms", 0, kMaxSigned),
       optional_integer(a, "end_ms", 0, kMaxSigned), optional_integer(a, "context_before_ms", 0, 3'600'000),
       optional_integer(a, "context_after_ms", 0, 3'600'000), optional_integer(a, "limit", 1, 200),
       optional_string(a, "cursor", 4096), optional_string_list(a, "utterance_ids", 50)});
}

// The field checks must come first: transcript_range_choice reads the bounds as integers without
// testing them, and would throw on a text such as "500".
Check get_transcript_range(const json& a) {
  if (auto check = transcript_range_fields(a); !check) return check;
  return transcript_range_choice(a);
}

Check get_latest_recording(const json& a) {
  return first_failure({optional_boolean(a, "include_summary"), optional_boolean(a, "include_transcript")});
}

Check list_upcoming_meetings(const json& a) {
  return first_failure(
      {optional_string(a, "from", 128), optional_string(a, "to", 128), optional_integer(a, "limit", 1, 50)});
}

Check get_meeting(const json& a) {
  return required_string(a, "meeting_id", 256);
}

// The table needs a function in each entry. With an empty list of allowed names any argument has
// been refused before this is called, so nothing is left to check.
Check no_rules(const json& /*arguments*/) {
  return {};
}

// Has its own messages in place of the shared ones. Blank and over-long queries get the same
// answer; 200 characters pass, 201 do not.
Check search_help(const json& a) {
  const json* query = find(a, "query");
  if (query == nullptr || !query->is_string()) return invalid(std::string(texts::kHelpQueryType));
  if (base::is_blank(query->get_ref<const std::string&>()) || characters(*query) > 200) {
    return invalid(std::string(texts::kHelpQueryLength));
  }
  // Only absence skips this test; a null limit is refused, unlike in the other tools.
  if (const json* limit = find(a, "limit"); limit != nullptr) {
    if (!limit->is_number_unsigned() || limit->get<std::uint64_t>() < 1 || limit->get<std::uint64_t>() > 10) {
      return invalid(std::string(texts::kHelpLimit));
    }
  }
  return {};
}

// Whoever adds an argument to a check must also add its name to allowed, or calls that use it are
// refused before the check runs.
struct ToolRules {
  std::string_view tool;
  std::vector<std::string_view> allowed;
  Check (*check)(const json&);
};

// Each rule set with the argument names it accepts.
const ToolRules kRules[] = {
    {"list_recordings",
     {"date_from", "date_to", "title_query", "has_calendar_context", "speaker", "limit", "cursor"},
     list_recordings},
    {"get_recording",
     {"recording_id", "include_summary", "include_participants", "include_agenda", "include_transcript",
      "limit", "cursor"},
     get_recording},
    {"search_transcripts",
     {"query", "date_from", "date_to", "recording_ids", "speaker", "source", "semantic_fallback", "limit"},
     search_transcripts},
    {"get_transcript_range",
     {"recording_id", "start_ms", "end_ms", "utterance_ids", "context_before_ms", "context_after_ms", "limit",
      "cursor"},
     get_transcript_range},
    {"get_latest_recording", {"include_summary", "include_transcript"}, get_latest_recording},
    {"list_upcoming_meetings", {"from", "to", "limit"}, list_upcoming_meetings},
    {"get_meeting", {"meeting_id"}, get_meeting},
    {"get_corvalune_status", {}, no_rules},
    {"search_help", {"query", "limit"}, search_help},
};

}  // namespace

// For example 17 becomes "17" and [17, "18"] becomes ["17", "18"], while -3 and 17.0 stay numbers
// and later fail as non-strings. A value that is not an object comes back unchanged, for
// validate_tool_arguments to refuse.
json with_recording_ids_as_text(const json& arguments) {
  if (!arguments.is_object()) return arguments;
  json out = arguments;
  const auto as_text = [](json& value) {
    if (value.is_number_unsigned()) value = std::to_string(value.get<std::uint64_t>());
  };
  if (auto id = out.find("recording_id"); id != out.end()) as_text(*id);
  if (auto ids = out.find("recording_ids"); ids != out.end() && ids->is_array()) {
    for (json& element : *ids) as_text(element);
  }
  return out;
}

// The shape of the arguments is judged before the tool name, so an unknown tool called with an
// array gets the argument error and not "not_found".
std::expected<void, ApplicationError> validate_tool_arguments(std::string_view tool_name,
                                                              const json& arguments) {
  if (!arguments.is_object()) return invalid(std::string(texts::kArgumentsNotObject));
  const auto rules = std::find_if(std::begin(kRules), std::end(kRules),
                                  [&](const ToolRules& entry) { return entry.tool == tool_name; });
  if (rules == std::end(kRules)) {
    return std::unexpected(ApplicationError::make(codes::kNotFound, texts::kUnknownTool));
  }
  // The object's members come in ascending byte order, so the first unknown one reported sorts first.
  for (const auto& [name, value] : arguments.items()) {
    // Names come before values, so a misspelled one is reported as such: get_recording with only
    // "recordingid" names that argument instead of saying that recording_id is missing. An unknown
    // name is refused even when its value is null.
    if (std::find(rules->allowed.begin(), rules->allowed.end(), name) == rules->allowed.end()) {
      return invalid(texts::kUnknownArgument, name);
    }
  }
  return rules->check(arguments);
}

}  // namespace corvalune::mcp::wire
