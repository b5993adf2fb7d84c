/*
 * Writes a sign-in as compact JSON and reads it back. Writing puts down all ten members, with null
 * for an absent optional one. Reading brings the object or array form into one record, then takes
 * the members one by one and returns at the first failure, so a caller gets whole credentials or
 * an error.
 */
#include "connected_import/credentials.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::connected_import {
namespace {

// The order is part of the format: in the array form a value is known only by its position, so
// this must stay in step with credentials_json.
constexpr std::string_view kMembers[] = {"version",      "source",        "client_id",  "client_secret",
                                         "token_endpoint", "resource",     "access_token", "refresh_token",
                                         "expires_at",   "account"};

// An absent member, null or another type is refused; an empty string passes.
Result<std::string> required_text(const nlohmann::json& record, const char* name) {
  auto found = record.find(name);
  if (found == record.end()) return fail(uncoded, std::string("missing field `") + name + "`");
  if (!found->is_string()) return fail(uncoded, std::string("invalid type for `") + name + "`");
  return found->get<std::string>();
}

// Absent and null both mean no value, while a wrong type is still a failure and is not quietly
// dropped.
Result<std::optional<std::string>> optional_text(const nlohmann::json& record, const char* name) {
  auto found = record.find(name);
  if (found == record.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(uncoded, std::string("invalid type for `") + name + "`");
  return std::optional<std::string>(found->get<std::string>());
}

// Writes null instead of leaving the member out; optional_text reads that back as no value.
template <class Json>
void put_optional(Json& json, const char* name, const std::optional<std::string>& value) {
  if (value) json[name] = *value;
  else json[name] = nullptr;
}

}  // namespace

std::string credentials_json(const Credentials& credentials) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the members by
  // name.
  nlohmann::ordered_json json;
  json["version"] = credentials.version;
  json["source"] = source_word(credentials.source);
  json["client_id"] = credentials.client_id;
  put_optional(json, "client_secret", credentials.client_secret);
  json["token_endpoint"] = credentials.token_endpoint;
  json["resource"] = credentials.resource;
  json["access_token"] = credentials.access_token;
  put_optional(json, "refresh_token", credentials.refresh_token);
  if (credentials.expires_at) json["expires_at"] = *credentials.expires_at;
  else json["expires_at"] = nullptr;
  put_optional(json, "account", credentials.account);
  return base::json::to_compact_string(json);
}

Result<Credentials> parse_credentials(std::string_view text) {
  auto parsed = TRY(base::json::parse(text));
  // A longer array has values that belong to no member.
  if (parsed.is_array() && parsed.size() > std::size(kMembers)) return fail(uncoded, std::string("expected a record"));
  const nlohmann::json record = TRY(base::json::record_fields(parsed, kMembers));
  Credentials credentials;
  auto version = record.find("version");
  if (version == record.end()) return fail(uncoded, std::string("missing field `version`"));
  // The bound protects the narrowing cast below, where 256 would become 0. Negative and fractional
  // numbers already fail the unsigned test.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
    return fail(uncoded, std::string("invalid type for `version`"));
  credentials.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  credentials.source = TRY(parse_source(TRY(required_text(record, "source"))));
  credentials.client_id = TRY(required_text(record, "client_id"));
  credentials.client_secret = TRY(optional_text(record, "client_secret"));
  credentials.token_endpoint = TRY(required_text(record, "token_endpoint"));
  credentials.resource = TRY(required_text(record, "resource"));
  credentials.access_token = TRY(required_text(record, "access_token"));
  credentials.refresh_token = TRY(optional_text(record, "refresh_token"));
  if (auto expires = record.find("expires_at"); expires != record.end() && !expires->is_null()) {
    // The parser keeps non-negative integers as unsigned and negative ones as signed, hence two
    // branches: 1700000000 takes the first and -5 the second. 9223372036854775808, one past
    // INT64_MAX, is refused, and so is 1.5.
    if (expires->is_number_unsigned() && expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      credentials.expires_at = static_cast<std::int64_t>(expires->get<std::uint64_t>());
    else if (expires->is_number_integer() && !expires->is_number_unsigned())
      credentials.expires_at = expires->get<std::int64_t>();
    else
      return fail(uncoded, std::string("invalid type for `expires_at`"));
  }
  credentials.account = TRY(optional_text(record, "account"));
  return credentials;
}

}  // namespace corvalune::connected_import
