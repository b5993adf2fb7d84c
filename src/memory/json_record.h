#pragma once
// Reading one JSON object as a record by member name, strictly: a member the record does not declare,
// a missing required member and a member of the wrong JSON type each fail with a message naming it. For
// the stored claim payloads and the dialogue stages' reply records. Include from .cpp files only (it
// brings in the whole JSON library).

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::memory::json_record {

using Json = nlohmann::json;

class Reader {
 public:
  // `value` must be an object whose member names are all among `known`.
  static Result<Reader> open(const Json& value, std::string_view record,
                             std::initializer_list<std::string_view> known) {
    if (!value.is_object()) return fail(record, "invalid type: expected an object");
    for (const auto& [name, member] : value.items()) {
      bool declared = false;
      for (auto candidate : known) declared = declared || candidate == name;
      if (!declared) {
        std::string expected;
        for (auto candidate : known)
          expected += (expected.empty() ? "`" : ", `") + std::string(candidate) + "`";
        return fail(record, "unknown field `" + name + "`, expected one of " + expected);
      }
    }
    return Reader(value, record);
  }

  bool has(std::string_view name) const { return value_->contains(name); }
  // The member, or none when it is absent or null.
  const Json* present(std::string_view name) const {
    auto found = value_->find(name);
    return found == value_->end() || found->is_null() ? nullptr : &*found;
  }
  Result<const Json*> required(std::string_view name) const {
    auto found = value_->find(name);
    if (found == value_->end()) return fail(record_, "missing field `" + std::string(name) + "`");
    return &*found;
  }
  Result<std::string> text(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_string()) return type_error(name, "a string");
    return member->get<std::string>();
  }
  // A text or null; the member itself is required.
  Result<std::optional<std::string>> text_or_null(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return type_error(name, "a string or null");
    return std::optional<std::string>(member->get<std::string>());
  }
  // Absent reads as the empty text.
  Result<std::string> text_or_empty(std::string_view name) const {
    if (!has(name)) return std::string();
    return text(name);
  }
  Result<std::int64_t> integer(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (member->is_number_unsigned()) {
      if (member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return type_error(name, "a 64-bit integer");
      return static_cast<std::int64_t>(member->get<std::uint64_t>());
    }
    if (!member->is_number_integer()) return type_error(name, "an integer");
    return member->get<std::int64_t>();
  }
  Result<std::uint64_t> unsigned_integer(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_number_unsigned()) return type_error(name, "a non-negative integer");
    return member->get<std::uint64_t>();
  }
  Result<std::vector<std::string>> texts(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_array()) return type_error(name, "an array of strings");
    std::vector<std::string> out;
    for (const auto& item : *member) {
      if (!item.is_string()) return type_error(name, "an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  Result<const Json*> array(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_array()) return type_error(name, "an array");
    return member;
  }

  static std::unexpected<std::string> fail(std::string_view record, std::string message) {
    return std::unexpected(std::string(record) + ": " + message);
  }

 private:
  Reader(const Json& value, std::string_view record) : value_(&value), record_(record) {}
  std::unexpected<std::string> type_error(std::string_view name, std::string_view expected) const {
    return fail(record_, "invalid type at `" + std::string(name) + "`: expected " + std::string(expected));
  }

  const Json* value_;
  std::string_view record_;
};

}  // namespace corvalune::memory::json_record
