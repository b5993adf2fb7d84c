#pragma once
// Reading provider reply records field by field: every field optional (absent or null reads as none),
// other fields ignored, a wrong type an error that names the record ("… in struct GraphEvent").

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::calendar::reply {

// The object itself, or "invalid type: expected struct {record}".
Result<const nlohmann::json*> object(const nlohmann::json& value, std::string_view record);
// The member when present and not null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);
Result<std::optional<std::string>> text(const nlohmann::json& object, std::string_view name,
                                        std::string_view record);
// Absent or null reads as false.
Result<bool> flag(const nlohmann::json& object, std::string_view name, std::string_view record);
// The member's array (none when absent or null), or a type error.
Result<const nlohmann::json*> list(const nlohmann::json& object, std::string_view name, std::string_view record);

}  // namespace corvalune::calendar::reply
