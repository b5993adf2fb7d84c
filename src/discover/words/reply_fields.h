#pragma once
// The base every stage reply reader of Discover is built on: the tolerant reading of a reply (first
// balanced object, else from the first "{", closed when cut off, then with backslash-quotes undone) and
// the field readers of a record read by name: an absent field is empty, a field of another JSON type
// makes the record unreadable, keys the record does not define are ignored. A field given twice is
// refused by the strict JSON reader itself.
//
// Include it only from .cpp files: it brings in nlohmann's full header.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "discover/words/reply_extraction.h"

namespace corvalune::discover::reply_fields {

using Json = nlohmann::json;
using FieldList = std::initializer_list<std::pair<std::string_view, std::string*>>;

inline std::unexpected<Failure> type_error(std::string_view record, std::string_view name,
                                          std::string_view expected) {
  return fail(uncoded, std::string(record) + ": invalid type at `" + std::string(name) + "`: expected " +
              std::string(expected));
}

// Each listed field: absent is empty, a string is taken, anything else fails the record.
inline Result<void> read_text_fields(const Json& value, std::string_view record, FieldList fields) {
  if (!value.is_object()) return fail(uncoded, std::string(record) + ": invalid type: expected an object");
  for (const auto& [name, target] : fields) {
    const Json* member = base::json::find_member(value, name);
    if (!member) continue;
    if (!member->is_string()) return type_error(record, name, "a string");
    *target = member->get<std::string>();
  }
  return {};
}

// A list of texts: absent is empty, anything but an array of strings fails the record.
inline Result<void> read_text_list(const Json& value, std::string_view record, std::string_view name,
                                   std::vector<std::string>& target) {
  const Json* member = base::json::find_member(value, name);
  if (!member) return {};
  if (!member->is_array()) return type_error(record, name, "a list of strings");
  for (const auto& item : *member) {
    if (!item.is_string()) return type_error(record, name, "a list of strings");
    target.push_back(item.get<std::string>());
  }
  return {};
}

// A record given as an object, or as the array of its fields in `names` order.
inline Result<Json> record_object(const Json& value, std::span<const std::string_view> names) {
  return base::json::record_fields(value, names);
}

// The tolerant reading of a reply into T. Only a reply the token limit cut off is closed: a complete
// object that does not read (a field given twice, a field of the wrong type) stays unreadable instead of
// being read without its tail.
template <class T>
Result<T> read_tolerantly(std::string_view reply, const std::function<Result<T>(const Json&)>& read) {
  auto found = read_reply_json<T>(
      reply,
      [&](std::string_view candidate) -> Result<T> {
        const Json value = TRY(base::json::parse(candidate));
        return read(value);
      },
      ClosingRule::cut_off_only);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->value);
}

}  // namespace corvalune::discover::reply_fields
