/*
 * Checks JSON reply members one at a time and returns a value, an empty result or an error naming
 * the record. A caller passes the value through object first, then asks for members by name. The
 * typed readers share one lookup through member, so absent and null are settled before the type
 * check.
 */
#include "calendar/reply_fields.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json_record.h"

namespace corvalune::calendar::reply {
namespace {

std::string wrong_type(std::string_view name, std::string_view expected, std::string_view record) {
  return fmt::format("invalid type for `{}`: expected {} in struct {}", name, expected, record);
}

}  // namespace

// The result is the address of the argument, so the document must outlive it.
Result<const nlohmann::json*> object(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) return fail(uncoded, fmt::format("invalid type: expected struct {}", record));
  return &value;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  return base::json::present_member(object, name);
}

Result<std::optional<std::string>> text(const nlohmann::json& object, std::string_view name,
                                        std::string_view record) {
  const nlohmann::json* value = member(object, name);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return fail(uncoded, wrong_type(name, "a string", record));
  return std::optional<std::string>(value->get<std::string>());
}

// Nothing is converted: the string "true" or the number 1 is a type error.
Result<bool> flag(const nlohmann::json& object, std::string_view name, std::string_view record) {
  const nlohmann::json* value = member(object, name);
  if (!value) return false;
  if (!value->is_boolean()) return fail(uncoded, wrong_type(name, "a boolean", record));
  return value->get<bool>();
}

Result<const nlohmann::json*> list(const nlohmann::json& object, std::string_view name, std::string_view record) {
  const nlohmann::json* value = member(object, name);
  // A null pointer here is a success meaning no list, so callers test the Result first and the
  // pointer second.
  if (!value) return static_cast<const nlohmann::json*>(nullptr);
  if (!value->is_array()) return fail(uncoded, wrong_type(name, "a sequence", record));
  return value;
}

}  // namespace corvalune::calendar::reply
