/*
 * Builds the JSON schema of a stage reply and checks replies against it. reply_schema takes a
 * label to either a whole dialogue-graph fragment or a record of the tables, which build_schema
 * turns into nested objects row by row. read_stage_reply_marked gets the schema first, then parses
 * the reply and runs check_at down the value and the schema together, stopping at the first
 * mismatch. read_stage_reply adds the rule on repaired replies. The checker knows only a subset of
 * JSON Schema, so a keyword new to the schemas has no effect until check_at reads it.
 */
#include "discover/run/reply_schemas.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/dialogue_graph/schemas.h"
#include "discover/run/reply_schema_tables.h"
#include "discover/run/switches.h"
#include "discover/run/run_texts.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;
using schema_tables::Field;
using schema_tables::Kind;

// The starting point of each object built from the tables. additionalProperties false makes
// check_at refuse names that no row declares. The empty containers are spelled out because a plain
// {} would become null in this library.
Json object_schema() {
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", Json::object()},
              {"required", Json::array()}};
}

// Serves both a single string and the items of a list of strings. Keywords are written only when
// the field sets them, since check_at acts on a keyword's presence: an empty enum, for one, would
// refuse every value.
Json string_schema(const Field& field) {
  Json schema{{"type", "string"}};
  if (!field.one_of.empty()) {
    schema["enum"] = Json::array();
    for (auto value : field.one_of) schema["enum"].push_back(value);
  }
  if (!field.pattern.empty()) schema["pattern"] = field.pattern;
  if (field.non_empty) schema["minLength"] = 1;
  return schema;
}

// The string, integer and record cases return at once, so the item limits below the switch reach
// lists only.
Json field_schema(const Field& field) {
  Json schema;
  switch (field.kind) {
    case Kind::string:
      return string_schema(field);
    case Kind::integer:
      schema = Json{{"type", "integer"}};
      if (field.minimum) schema["minimum"] = *field.minimum;
      if (field.maximum) schema["maximum"] = *field.maximum;
      return schema;
    case Kind::record:
      return object_schema();
    case Kind::strings:
      schema = Json{{"type", "array"}, {"items", string_schema(field)}};
      break;
    case Kind::records:
      schema = Json{{"type", "array"}, {"items", object_schema()}};
      break;
  }
  if (field.min_items) schema["minItems"] = *field.min_items;
  if (field.max_items) schema["maxItems"] = *field.max_items;
  return schema;
}

// The object schema that holds the fields of `path`'s parent: the root, a record, or the records of an array.
Json& parent_of(Json& root, std::string_view path, std::string_view& name) {
  // For "lines/atoms/id" the first slash leads to the property "lines", an array, so the walk goes
  // on in its items; the second leads to "atoms" and its items; name is then "id". A path without
  // a slash leaves the walk at the root. The name is a view into path, so it lives only as long as
  // the path's text.
  Json* at = &root;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    // The index operator adds a member that is absent, so the parent's row must already have been
    // applied. Otherwise the child would land in an object without a type, and the parent's row
    // would overwrite it later.
    Json& member = (*at)["properties"][std::string(path.substr(start, slash - start))];
    at = member["type"] == "array" ? &member["items"] : &member;
    start = slash + 1;
  }
  name = path.substr(start);
  return *at;
}

Json build_schema(const schema_tables::StageRecord& record, std::string_view label,
                  const Switches& switches) {
  Json root = object_schema();
  for (const auto& field : record.fields) {
    std::string_view name;
    Json& parent = parent_of(root, field.path, name);
    parent["properties"][std::string(name)] = field_schema(field);
    if (!field.optional) parent["required"].push_back(name);
  }
  // With the switch on, a reply without this quote is refused as incomplete; with it off, a reply
  // that has the quote is refused for an unknown field. The prompt and the schema therefore have
  // to follow the same switch.
  if (label == "reconcile-state" && switches.per_recording_values_enabled()) {
    root["properties"]["supersession_quote"] = Json{{"type", "string"}};
    root["required"].push_back("supersession_quote");
  }
  return root;
}

// No value means that the label is not a fragment and the tables should be searched. Keep the
// labels in step with fragment_labels, which lists them for reply_schema_labels.
std::optional<Json> fragment(std::string_view label) {
  namespace dg = dialogue_graph;
  if (label == "contract-statement-time") return dg::statement_schema(false);
  if (label == "contract-statement-state") return dg::statement_schema(true);
  if (label == "verify-dialogue-fact" || label == "verify-dialogue-fact-review")
    return dg::facts_reply_schema();
  if (label == "verify-dialogue-relation") return dg::correspondence_schema();
  if (label == "verify-dialogue-question-relation") return dg::correspondence_item_schema();
  if (label == "verify-dialogue-source-events") return dg::source_events_schema();
  if (label == "verify-dialogue-timeline") return dg::timeline_schema();
  if (label == "verify-dialogue-status") return dg::status_schema();
  if (label == "verify-dialogue-question-request") return dg::question_request_schema();
  return std::nullopt;
}

std::string type_name(const Json& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  // Integers count as numbers too, so this test must come before the wider one: 3 is "an integer"
  // and 3.0 "a number".
  if (value.is_number_integer()) return "an integer";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  return "null";
}

// A type name not handled here, such as "boolean" or "number", gives false, so a schema that used
// one would refuse every value until it is added. 3.0 does not pass as an integer.
bool has_type(const Json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "null") return value.is_null();
  return false;
}

// The two patterns the schemas use, read without a regular-expression engine so a long value costs one
// pass: an identifier "^X[1-9][0-9]*$" (one ASCII letter, then a number without a leading zero) and one
// word without white space "^\\S+$" (white space in Unicode's sense). A pattern of any other form
// matches nothing, so a schema that names one refuses every value rather than passing it unchecked.
bool matches_pattern(const std::string& text, const std::string& pattern) {
  if (pattern == "^\\S+$") {
    const auto scalars = base::decode_utf8(text);
    return !scalars.empty() && std::none_of(scalars.begin(), scalars.end(), base::is_white_space);
  }
  // The tail "[1-9][0-9]*$" has 12 characters, and "^" with the letter makes 14. Testing the size
  // first keeps the reads of pattern[1] and substr(2) in range.
  const bool identifier = pattern.size() == 14 && pattern.starts_with('^') &&
                          base::is_ascii_alpha(pattern[1]) && pattern.substr(2) == "[1-9][0-9]*$";
  if (!identifier) return false;
  // For "^E[1-9][0-9]*$", "E10" passes, while "E", "E0" and "e1" fail here. At least two
  // characters are certain after this line, so begin() + 2 is a valid start.
  if (text.size() < 2 || text[0] != pattern[1] || text[1] < '1' || text[1] > '9') return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls itself for list items and object members, extending path as it goes, so that a message can
// name the place, as in "lines[0].atoms[2].id". A keyword that is absent sets no limit, and the
// first mismatch ends the check.
Result<void> check_at(const Json& value, const Json& schema, const std::string& path) {
  const auto where = path.empty() ? std::string("reply") : path;
  // The first form that fits settles the whole check, so keywords that stand beside anyOf are not
  // read. The messages of the forms that failed are dropped for one general message.
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    for (const auto& option : *any) {
      if (check_at(value, option, path)) return ok();
    }
    return fail(uncoded, fmt::format(kInvalidValueFormat, where, "matches none of the allowed forms"));
  }
  // Comes before the limits below, which look at the value's own type and would simply pass over a
  // value of another type. A string where an integer is wanted reads "integer, found a string".
  if (auto type = schema.find("type"); type != schema.end()) {
    const std::string wanted = type->get<std::string>();
    if (!has_type(value, wanted)) {
      return fail(uncoded, fmt::format(kInvalidTypeFormat, where, wanted + ", found " + type_name(value)));
    }
  }
  if (auto values = schema.find("enum"); values != schema.end()) {
    if (std::find(values->begin(), values->end(), value) == values->end()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "not one of the allowed values"));
    }
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Counts Unicode scalars, not bytes, so a letter that takes two bytes in UTF-8 still counts as
    // one.
    const auto length = static_cast<std::int64_t>(base::scalar_count(text));
    if (auto min = schema.find("minLength"); min != schema.end() && length < min->get<std::int64_t>()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "too short"));
    }
    if (auto max = schema.find("maxLength"); max != schema.end() && length > max->get<std::int64_t>()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "too long"));
    }
    if (auto pattern = schema.find("pattern"); pattern != schema.end()) {
      if (!matches_pattern(text, pattern->get<std::string>())) {
        return fail(uncoded, fmt::format(kInvalidValueFormat, where, "does not match " + pattern->get<std::string>()));
      }
    }
  }
  if (value.is_number_integer()) {
    // The library can hold integers up to 64 unsigned bits, and 9223372036854775808 would turn
    // negative if read as signed. Such a value is held at INT64_MAX for the minimum test, and the
    // flag makes it exceed any maximum, even one equal to INT64_MAX.
    const bool huge = value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX;
    const std::int64_t number = huge ? INT64_MAX : value.get<std::int64_t>();
    if (auto min = schema.find("minimum"); min != schema.end() && number < min->get<std::int64_t>()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "below the minimum"));
    }
    if (auto max = schema.find("maximum");
        max != schema.end() && (huge || number > max->get<std::int64_t>())) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "above the maximum"));
    }
  }
  // The count is tested before the items, so a list that is too long is refused without going
  // through its elements.
  if (value.is_array()) {
    const auto size = static_cast<std::int64_t>(value.size());
    if (auto min = schema.find("minItems"); min != schema.end() && size < min->get<std::int64_t>()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "too few items"));
    }
    if (auto max = schema.find("maxItems"); max != schema.end() && size > max->get<std::int64_t>()) {
      return fail(uncoded, fmt::format(kInvalidValueFormat, where, "too many items"));
    }
    if (auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        TRY(check_at(value[i], *items, fmt::format("{}[{}]", path, i)));
    }
  }
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    // Required names come first, so a reply that both lacks a field and has an unknown one is
    // reported for the missing field.
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const auto& name : *required) {
        if (!value.contains(name.get<std::string>())) {
          return fail(uncoded, fmt::format(kMissingFieldFormat, path.empty() ? name.get<std::string>()
                                                                    : path + "." + name.get<std::string>()));
        }
      }
    }
    for (const auto& [name, member] : value.items()) {
      const std::string member_path = path.empty() ? name : path + "." + name;
      const bool known = properties != schema.end() && properties->contains(name);
      if (!known) {
        // Without the keyword, extra members are allowed, as in JSON Schema, and their values are
        // not looked at. The keyword is read as a boolean; a schema object in its place would not
        // convert.
        if (schema.value("additionalProperties", true) == false)
          return fail(uncoded, fmt::format(kUnknownFieldFormat, member_path));
        continue;
      }
      TRY(check_at(member, (*properties)[name], member_path));
    }
  }
  return ok();
}

}  // namespace

std::optional<Json> reply_schema(std::string_view label, const Switches& switches) {
  // The bounds are the lengths of the shortest and longest labels in the tables: "controller" has
  // 10 characters and "qualify-passages-coverage-recovery-retry" has 40. A new label outside this
  // range gets no schema until they are widened.
  if (label.size() < 10 || label.size() > 40) return std::nullopt;
  // A known label that deliberately has no schema, so none is a normal answer here as well as for
  // an unknown label.
  if (label == schema_tables::kUndatedStatusLabel) return std::nullopt;
  if (auto whole = fragment(label)) return whole;
  // The first record that lists the label wins; a label repeated in a later record would never
  // reach it.
  for (const auto& record : schema_tables::stage_records()) {
    if (std::find(record.labels.begin(), record.labels.end(), label) != record.labels.end())
      return build_schema(record, label, switches);
  }
  return std::nullopt;
}

std::vector<std::string_view> reply_schema_labels() {
  std::vector<std::string_view> labels;
  for (const auto& record : schema_tables::stage_records())
    labels.insert(labels.end(), record.labels.begin(), record.labels.end());
  const auto& fragments = schema_tables::fragment_labels();
  labels.insert(labels.end(), fragments.begin(), fragments.end());
  // Included although reply_schema gives none for it, so code that walks this list must accept a
  // label without a schema.
  labels.push_back(schema_tables::kUndatedStatusLabel);
  return labels;
}

Result<void> check_against_schema(const Json& value, const Json& schema) {
  // The empty path stands for the root: messages about it say "reply", and its members are named
  // without a leading dot.
  return check_at(value, schema, "");
}

Result<ReplyRead<Json>> read_stage_reply_marked(std::string_view label, std::string_view reply,
                                                const Switches& switches) {
  // A label without a schema fails before the reply is looked at. The schema is built once here
  // and used again for each text the reader tries.
  auto schema = reply_schema(label, switches);
  if (!schema) return fail(uncoded, fmt::format(kNoSchemaFormat, label));
  // A reply that does not fit the schema takes part in the fallbacks like a syntax error.
  return read_reply_json<Json>(reply, [&](std::string_view text) -> Result<Json> {
    auto value = TRY(base::json::parse(text));
    // Keeping the check inside the callback, not after the read, is what lets a text that parses
    // but does not fit be passed over for another reading of the reply.
    TRY(check_against_schema(value, *schema));
    return value;
  });
}

Result<Json> read_stage_reply(std::string_view label, std::string_view reply, const Switches& switches,
                              WholeReply whole) {
  auto read = TRY(read_stage_reply_marked(label, reply, switches));
  // A repaired reply can fit the schema and still lack its end, so callers that need all of it get
  // an error; others receive the repaired value with no mark. Use read_stage_reply_marked where
  // the difference matters.
  if (read.repaired() && whole == WholeReply::required) return fail(uncoded, std::string(kTruncatedReplyText));
  return std::move(read.value);
}

}  // namespace corvalune::discover
