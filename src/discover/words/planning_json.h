#pragma once
// Field readers for the planning stages' lenient reply records (only .cpp files include this): unknown
// members are ignored, a missing text reads as empty, a member of the wrong type refuses the record.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "discover/words/planning_words.h"

namespace corvalune::discover::planning_json {

using Json = nlohmann::json;

inline Result<Json> parse_object(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  if (!value.is_object()) return fail(uncoded, "expected an object");
  return value;
}

inline Result<std::string> text(const Json& object, std::string_view name) {
  auto found = object.find(std::string(name));
  if (found == object.end()) return std::string();
  if (!found->is_string()) return fail(uncoded, "invalid type at `" + std::string(name) + "`: expected a string");
  return found->get<std::string>();
}

inline Result<std::vector<std::string>> texts(const Json& object, std::string_view name) {
  auto found = object.find(std::string(name));
  if (found == object.end()) return std::vector<std::string>{};
  if (!found->is_array()) return fail(uncoded, "invalid type at `" + std::string(name) + "`: expected an array");
  std::vector<std::string> out;
  for (const auto& item : *found) {
    if (!item.is_string()) return fail(uncoded, "invalid type at `" + std::string(name) + "`: expected strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The records of an array member; each as an object or as the array of its fields in `fields` order.
inline Result<std::vector<Json>> records(const Json& object, std::string_view name,
                                         std::span<const std::string_view> fields) {
  auto found = object.find(std::string(name));
  if (found == object.end()) return std::vector<Json>{};
  if (!found->is_array()) return fail(uncoded, "invalid type at `" + std::string(name) + "`: expected an array");
  std::vector<Json> out;
  for (const auto& item : *found) out.push_back(TRY(base::json::record_fields(item, fields)));
  return out;
}

// A list as the JSON text a prompt shows; "[]" when it cannot be written.
inline std::string list_text(const Json& list) {
  try {
    return list.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

// The audit decision whose id names plan position `k`, when exactly one does.
template <class Decision>
const Decision* only_decision(const std::vector<Decision>& decisions, std::uint64_t k) {
  const Decision* found = nullptr;
  for (const auto& decision : decisions) {
    if (ascii_upper(base::trim(decision.id)) != branch_id(k)) continue;
    if (found) return nullptr;
    found = &decision;
  }
  return found;
}

}  // namespace corvalune::discover::planning_json
