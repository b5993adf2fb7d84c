#pragma once
// The fixed per-tool argument rules, checked before a call reaches the application or the help search.
// The application checks the same rules with the same messages again on its side.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "mcp/wire/application_error.h"

namespace corvalune::mcp::wire {

// The first rule that fails: "invalid_argument" with the rule's message, or "not_found" for a tool the
// catalogue does not have. Not retryable, no optional fields.
std::expected<void, ApplicationError> validate_tool_arguments(std::string_view tool_name,
                                                              const nlohmann::json& arguments);

// The arguments with recording ids given as JSON integers written as the decimal text the tools list them
// in (`recording_id`, and each element of `recording_ids`): an assistant that read "17" often sends 17.
// Anything else is left for the rules to judge.
nlohmann::json with_recording_ids_as_text(const nlohmann::json& arguments);

}  // namespace corvalune::mcp::wire
