/*
 * Converts application errors to JSON and back. Writing leaves out empty optional fields; reading
 * demands the three required ones, takes absent or null optionals as empty, and rejects the whole
 * value if any known field has the wrong type. Unknown members are ignored.
 */
#include "mcp/wire/application_error.h"

#include <nlohmann/json.hpp>

namespace corvalune::mcp::wire {
namespace {

using nlohmann::json;

// Reads an optional member into `out`: absent or null leaves it empty; false on a wrong type.
template <class T, class Check>
bool read_optional(const json& object, const char* name, Check is_type, std::optional<T>& out) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!is_type(*found)) return false;
  // The template keyword is needed because the type of found depends on T and Check inside this
  // template.
  out = found->template get<T>();
  return true;
}

bool is_string(const json& value) {
  return value.is_string();
}
// Makes a negative or fractional retry_after_ms a type error, which rejects the entire object.
bool is_unsigned(const json& value) {
  return value.is_number_unsigned();
}

}  // namespace

// Compares exactly, case included. A code added to the namespace also has to be listed here to be
// recognized.
bool codes::is_application_code(std::string_view code) {
  for (const std::string_view known : {kPermissionDenied, kRateLimited, kInvalidArgument, kNotFound,
                                       kScopeRestricted, kSearchUnavailable, kInvalidCursor,
                                       kResponseTooLarge, kInternalError}) {
    if (code == known) return true;
  }
  return false;
}

// Leaves retryable and the optional fields at their defaults; callers fill them in afterwards, as
// tool_get_transcript_range does with entity.
ApplicationError ApplicationError::make(std::string_view code, std::string_view message) {
  ApplicationError error;
  error.code = code;
  error.message = message;
  return error;
}

json error_object(const ApplicationError& error) {
  json object = {{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
  if (error.reason) object["reason"] = *error.reason;
  if (error.retry_after_ms) object["retry_after_ms"] = *error.retry_after_ms;
  if (error.entity) object["entity"] = *error.entity;
  if (error.id) object["id"] = *error.id;
  return object;
}

// Checks the type of code but not its value, so a string that is_application_code would not
// recognize still gives an error object.
std::optional<ApplicationError> read_application_error(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto code = value.find("code");
  const auto message = value.find("message");
  const auto retryable = value.find("retryable");
  if (code == value.end() || !code->is_string() || message == value.end() || !message->is_string() ||
      retryable == value.end() || !retryable->is_boolean()) {
    return std::nullopt;
  }
  ApplicationError error;
  error.code = code->get<std::string>();
  error.message = message->get<std::string>();
  error.retryable = retryable->get<bool>();
  if (!read_optional(value, "reason", is_string, error.reason) ||
      !read_optional(value, "retry_after_ms", is_unsigned, error.retry_after_ms) ||
      !read_optional(value, "entity", is_string, error.entity) ||
      !read_optional(value, "id", is_string, error.id)) {
    return std::nullopt;
  }
  return error;
}

}  // namespace corvalune::mcp::wire
