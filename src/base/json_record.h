#pragma once
// Reading one JSON object as a record by member name: a missing required member and a member of the
// wrong JSON type each fail with a message naming it, and a closed record refuses a member it does not
// declare. For stored files and model replies alike, in either nlohmann flavour. Include from .cpp files
// only (it brings in the whole JSON library).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::base::json {

template <class Json>
class BasicRecord {
 public:
  // An open record: members it does not read are let pass.
  static Result<BasicRecord> open(const Json& value, std::string_view record) {
    if (!value.is_object()) return fail(record, "invalid type: expected an object");
    return BasicRecord(value, record);
  }
  // A closed record: every member name must be among `known`.
  static Result<BasicRecord> open(const Json& value, std::string_view record,
                                  std::span<const std::string_view> known) {
    if (!value.is_object()) return fail(record, "invalid type: expected an object");
    for (const auto& [name, member] : value.items()) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string expected;
      for (auto candidate : known) expected += (expected.empty() ? "`" : ", `") + std::string(candidate) + "`";
      return fail(record, "unknown field `" + name + "`, expected one of " + expected);
    }
    return BasicRecord(value, record);
  }
  static Result<BasicRecord> open(const Json& value, std::string_view record,
                                  std::initializer_list<std::string_view> known) {
    return open(value, record, std::span<const std::string_view>(known.begin(), known.size()));
  }
  // The same over a value the record keeps (one built from an array form or parsed on the spot).
  static Result<BasicRecord> own(Json value, std::string_view record,
                                 std::optional<std::span<const std::string_view>> known = std::nullopt) {
    auto kept = std::make_shared<const Json>(std::move(value));
    auto opened = known ? open(*kept, record, *known) : open(*kept, record);
    if (opened) opened->kept_ = std::move(kept);
    return opened;
  }

  bool has(std::string_view name) const { return value_->contains(name); }
  // The member, null included; none when it is absent.
  const Json* get(std::string_view name) const {
    auto found = value_->find(name);
    return found == value_->end() ? nullptr : &*found;
  }
  // The member, or none when it is absent or null.
  const Json* present(std::string_view name) const {
    const Json* member = get(name);
    return member && !member->is_null() ? member : nullptr;
  }
  Result<const Json*> required(std::string_view name) const {
    if (const Json* member = get(name)) return member;
    return fail(record_, "missing field `" + std::string(name) + "`");
  }

  Result<std::string> text(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_string()) return type_error(name, "a string");
    return member->template get<std::string>();
  }
  // A text, or none when the member is absent or null.
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    if (!present(name)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(name)));
  }
  // A text or null; the member itself is required.
  Result<std::optional<std::string>> text_or_null(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (member->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(name)));
  }
  // Absent reads as the empty text.
  Result<std::string> text_or_empty(std::string_view name) const {
    if (!has(name)) return std::string();
    return text(name);
  }
  Result<std::int64_t> integer(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (member->is_number_unsigned()) {
      const auto number = member->template get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return type_error(name, "a 64-bit integer");
      return static_cast<std::int64_t>(number);
    }
    if (!member->is_number_integer()) return type_error(name, "an integer");
    return member->template get<std::int64_t>();
  }
  Result<std::uint64_t> unsigned_integer(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_number_unsigned()) return type_error(name, "a non-negative integer");
    return member->template get<std::uint64_t>();
  }
  // `absent` when the member is absent; a null is still refused.
  Result<std::uint64_t> unsigned_integer_or(std::string_view name, std::uint64_t absent) const {
    if (!has(name)) return absent;
    return unsigned_integer(name);
  }
  // A non-negative integer, or none when the member is absent or null.
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view name) const {
    if (!present(name)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(TRY(unsigned_integer(name)));
  }
  Result<bool> boolean(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_boolean()) return type_error(name, "a boolean");
    return member->template get<bool>();
  }
  Result<std::vector<std::string>> texts(std::string_view name) const {
    const Json* member = TRY(required(name));
    return texts_of(*member, name, record_);
  }
  Result<const Json*> array(std::string_view name) const {
    const Json* member = TRY(required(name));
    if (!member->is_array()) return type_error(name, "an array");
    return member;
  }

  // A value outside any record (a map's entry, a list's item) read the same way.
  static Result<std::string> text_of(const Json& value, std::string_view name, std::string_view record = {}) {
    if (!value.is_string()) return type_error(record, name, "a string");
    return value.template get<std::string>();
  }
  static Result<std::vector<std::string>> texts_of(const Json& value, std::string_view name,
                                                   std::string_view record = {}) {
    if (!value.is_array()) return type_error(record, name, "an array of strings");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return type_error(record, name, "an array of strings");
      out.push_back(item.template get<std::string>());
    }
    return out;
  }

  // "<record>: <message>", or the message alone for a record without a name.
  static std::unexpected<Failure> fail(std::string_view record, std::string message) {
    if (record.empty()) return ::corvalune::fail(uncoded, std::move(message));
    return ::corvalune::fail(uncoded, std::string(record) + ": " + message);
  }

 private:
  BasicRecord(const Json& value, std::string_view record) : value_(&value), record_(record) {}
  std::unexpected<Failure> type_error(std::string_view name, std::string_view expected) const {
    return type_error(record_, name, expected);
  }
  static std::unexpected<Failure> type_error(std::string_view record, std::string_view name,
                                             std::string_view expected) {
    return fail(record, "invalid type at `" + std::string(name) + "`: expected " + std::string(expected));
  }

  const Json* value_;
  std::string record_;
  std::shared_ptr<const Json> kept_;
};

// Lenient readers of one member, for events, arguments and replies where a member of the wrong JSON type
// counts as absent: each gives none when `object` is not an object, the member is absent or of another type.

// The member, or none when it is absent or null.
template <class Json>
const Json* present_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}
template <class Json>
std::optional<bool> bool_member(const Json& object, std::string_view name) {
  const Json* found = present_member(object, name);
  if (!found || !found->is_boolean()) return std::nullopt;
  return found->template get<bool>();
}
// Any JSON integer that fits 64 signed bits.
template <class Json>
std::optional<std::int64_t> signed_member(const Json& object, std::string_view name) {
  const Json* found = present_member(object, name);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto wide = found->template get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(wide);
  }
  if (found->is_number_integer()) return found->template get<std::int64_t>();
  return std::nullopt;
}
// A non-negative JSON integer, however it was stored.
template <class Json>
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const Json* found = present_member(object, name);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) return found->template get<std::uint64_t>();
  if (found->is_number_integer() && found->template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->template get<std::int64_t>());
  return std::nullopt;
}
// Any JSON number, integers included.
template <class Json>
std::optional<double> number_member(const Json& object, std::string_view name) {
  const Json* found = present_member(object, name);
  if (!found || !found->is_number()) return std::nullopt;
  return found->template get<double>();
}

using Record = BasicRecord<nlohmann::json>;
using OrderedRecord = BasicRecord<nlohmann::ordered_json>;

}  // namespace corvalune::base::json
