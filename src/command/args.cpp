/*
 * Turns a call's JSON argument text into typed values, or into a failure that names the argument
 * and the command. The constructor parses the text once and keeps either the document or the parse
 * error, and each accessor then looks its key up through `member`. The pointer found goes to
 * `read_required` or `read_optional`, which decide what absence means and hand a present value to
 * a small reader for the type. Readers report only the reason, and the two templates wrap it with
 * the key and command.
 */
#include "command/args.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::command {
namespace {

using nlohmann::json;


std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// How the reader names a value it did not expect.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      // Read as unsigned, so a number above the int64 maximum keeps its value in the message.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return "string " + base::debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

base::Sentence invalid_type(const json& value, std::string_view expected) {
  return base::sentence(kInvalidType, unexpected(value), expected);
}

// The error is the bare reason, without key or command, so that a reader can be used for any
// argument.
template <class T>
using Read = Result<T, base::Sentence>;

Read<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<std::string> read_string(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// The JSON library counts an unsigned number as an integer too, so the first test takes only
// signed ones and the range check handles the rest. 9223372036854775808 is one too many and gives
// the invalid integer sentence; 1.0 is a float and gives the invalid type sentence.
Read<std::int64_t> read_int64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(base::sentence(kInvalidInteger, number, "i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

// The first item that is not a string fails the whole list, and the reason describes that item:
// ["a", 1] gives "invalid type: integer `1`, expected a string". An empty array reads as an empty
// list.
Read<std::vector<std::string>> read_string_list(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Goes through `read_int64`, so the reason depends on the size: 4294967296 and -1 are refused as
// "u32", but a number beyond the int64 range is already refused there as "i64".
Read<std::uint32_t> read_u32(const json& value) {
  const std::int64_t number = TRY(read_int64(value));
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(base::sentence(kInvalidInteger, number, "u32"));
  }
  return static_cast<std::uint32_t>(number);
}

// `member` has three outcomes: a failed result for an unreadable document, a null pointer for an
// absent key, and a pointer to the value. A JSON null counts as present here and reaches the
// reader, so `read_bool` refuses it as a wrong type, not as a missing key.
template <class T>
Result<T> read_required(std::string_view command, std::string_view key, Result<const json*> member,
                        Read<T> (*read)(const json&)) {
  if (!member) return fail(std::move(member).error());
  if (*member == nullptr) {
    return fail(base::sentence(kInvalidArgs, key, command, base::sentence(kMissingKey, command, key)),
                std::string(kMissingArgumentCode));
  }
  auto value = read(**member);
  if (!value) return fail(invalid_args_text(command, key, std::move(value).error()));
  return std::move(*value);
}

template <class T>
Result<std::optional<T>> read_optional(std::string_view command, std::string_view key,
                                       Result<const json*> member, Read<T> (*read)(const json&)) {
  if (!member) return fail(std::move(member).error());
  // Null has to be caught before the reader runs, because the typed readers refuse it.
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
  auto value = read(**member);
  if (!value) return fail(invalid_args_text(command, key, std::move(value).error()));
  return std::optional<T>(std::move(*value));
}

Read<json> read_raw(const json& value) {
  return value;
}

}  // namespace

// A parse failure is stored, not raised, and comes out at the first argument read. A command that
// reads no argument therefore never reports it.
Args::Args(const CommandCall& call) : command_(call.name) {
  auto parsed = base::json::parse(call.args_json);
  if (parsed) {
    document_ = std::make_unique<nlohmann::json>(std::move(*parsed));
  } else {
    document_error_ = parsed.error().text();
  }
}

// Defined here because the header only forward-declares the JSON type, and destroying the
// `unique_ptr` needs the complete one.
Args::~Args() = default;

// The pointer leads into `document_`, so it must not outlive this object. An unreadable document
// fails for optional keys as well, so broken JSON is not taken for absent arguments.
Result<const nlohmann::json*> Args::member(std::string_view key) const {
  if (!document_) return fail(invalid_args_text(command_, key, document_error_));
  // Arguments that are not an object carry no keys at all.
  if (!document_->is_object()) return nullptr;
  const auto found = document_->find(key);
  if (found == document_->end()) return nullptr;
  return &*found;
}

Result<bool> Args::boolean(std::string_view key) const {
  return read_required(command_, key, member(key), &read_bool);
}

Result<std::string> Args::string(std::string_view key) const {
  return read_required(command_, key, member(key), &read_string);
}

Result<std::int64_t> Args::int64(std::string_view key) const {
  return read_required(command_, key, member(key), &read_int64);
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  return read_optional(command_, key, member(key), &read_bool);
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  return read_optional(command_, key, member(key), &read_string);
}

Result<std::optional<std::int64_t>> Args::optional_int64(std::string_view key) const {
  return read_optional(command_, key, member(key), &read_int64);
}

Result<std::vector<std::string>> Args::string_list(std::string_view key) const {
  return read_required(command_, key, member(key), &read_string_list);
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  return read_optional(command_, key, member(key), &read_u32);
}

Result<nlohmann::json> Args::raw(std::string_view key) const {
  return read_required(command_, key, member(key), &read_raw);
}

Failure invalid_args_text(std::string_view command, std::string_view key, base::Sentence reason) {
  return Failure(base::sentence(kInvalidArgs, key, command, std::move(reason)), std::string(kInvalidArgumentCode));
}

// Wraps plain words, such as the parser's error, as a sentence without values, so both overloads
// build the failure in one place.
Failure invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return invalid_args_text(command, key, base::Sentence{std::string(reason), {}});
}

// `require` returns this when its slot holds no service; the separate code lets a page tell it
// from an argument error.
Failure state_not_managed_text(std::string_view field, std::string_view command) {
  return Failure(base::sentence(kStateNotManaged, field, command), std::string(kStateNotManagedCode));
}

}  // namespace corvalune::command
