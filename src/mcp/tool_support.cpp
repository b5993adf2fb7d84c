/*
 * Turns loosely typed call arguments into checked values and keeps time arithmetic within 64 bits.
 * Absent or mistyped optional arguments fall back quietly, while a missing recording id becomes an
 * error that the tool hands straight back to its caller. Durations pass through two saturating
 * steps, first the difference in seconds and then the conversion to milliseconds.
 */
#include "mcp/tool_support.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "mcp/texts.h"

namespace corvalune::mcp {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

std::unexpected<ApplicationError> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(ApplicationError::make(code, message));
}

std::optional<std::string> filter_member(const json& arguments, const char* name) {
  const auto value = base::json::text_member(arguments, name);
  if (!value || base::is_blank(*value)) return std::nullopt;
  return std::string(base::trim(*value));
}

std::uint64_t limit_member(const json& arguments, std::uint64_t fallback, std::uint64_t max) {
  const auto found = arguments.find("limit");
  // With max 200, a limit of 0 becomes 1 and 500 becomes 200, but -3 or "10" is not an unsigned
  // number and yields the fallback.
  if (found == arguments.end() || !found->is_number_unsigned()) return fallback;
  return std::clamp<std::uint64_t>(found->get<std::uint64_t>(), 1, max);
}

ToolResult<RecordingMeta> recording_argument(store::StoreHandle& store, const AuthorizedGrant& grant,
                                             const json& arguments) {
  const auto id_text = base::json::text_member(arguments, "recording_id");
  if (!id_text || base::is_blank(*id_text)) {
    return refuse(codes::kInvalidArgument, texts::kRecordingIdRequired);
  }
  return resolve_recording(store, grant, base::trim(*id_text));
}

std::int64_t seconds_to_millis(std::int64_t seconds) {
  std::int64_t millis = 0;
  // Multiplying by a positive constant keeps the sign, so the sign of seconds tells which end was
  // passed.
  if (__builtin_mul_overflow(seconds, 1000, &millis)) {
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return millis;
}

std::int64_t saturating_duration_ms(std::int64_t started, std::int64_t ended) {
  std::int64_t seconds = 0;
  // A saturated difference overflows again in seconds_to_millis and so stays at the same end. In
  // the plain case, 1000 to 1060 gives 60 seconds and then 60000.
  if (__builtin_sub_overflow(ended, started, &seconds)) {
    seconds =
        ended > started ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return seconds_to_millis(seconds);
}

}  // namespace corvalune::mcp
