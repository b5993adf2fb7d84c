/*
 * Builds the built-in templates from a compact table and converts templates to and from their JSON
 * form. Purposes, section rules and the texts marked "*" are fetched by names made from the
 * template id, once, when builtin_templates is first called. After that the same list is shared.
 * read_template stops at the first field that is missing or has the wrong type, and its keys must
 * stay in step with those to_json writes.
 */
#include "summary/templates.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "summary/template_texts.h"

namespace corvalune::summary_templates {
namespace {

// The heading is also part of the name its rule is found by, so a changed heading needs the same
// change in the name of its scrambled text; otherwise the rule comes out empty.
struct BuiltInSection {
  std::string_view heading;
  std::uint8_t cap;
};

struct BuiltIn {
  std::string_view id;
  std::string_view name;
  std::vector<BuiltInSection> sections;
  std::string_view shape_rule;  // "*" when kept scrambled
  // Copied as it stands: unlike the two fields around it, a "*" here would become the rule itself.
  std::string_view merge_rule;
  std::string_view detect_hint;  // "*" when kept scrambled
};

// Differs from an empty value, which means that the template has no such text.
constexpr std::string_view kScrambled = "*";

// "general" must stay the first row, because base_choice and saved_summary_view take the front of
// the list as their fallback. The ids are stored with recordings, series and settings, so a
// renamed id would no longer resolve there.
const std::vector<BuiltIn>& builtin_table() {
  static const std::vector<BuiltIn> table = {
      {"general", "General",
       {{"Decisions", 4}, {"Actions", 6}, {"Open questions", 4}, {"Discussed", 6}}, "",
       "An assent alone is not a decision: fold it into the decision it agrees with and name both speakers. Each "
       "fact appears once in the whole summary, under the one heading that fits it best; a question listed as "
       "open is not repeated under Discussed.",
       ""},
      {"standup", "Standup", {{"Done", 6}, {"Next", 6}, {"Blocked", 6}},
       "Every bullet is one person's own update and starts with that person's name. A person who gave no update "
       "under a heading gets no bullet there; a greeting, an acknowledgement or a closing remark is not an "
       "update.",
       "A person blocked in an earlier span and unblocked in a later one is not blocked: keep the later state, "
       "not the blocker. Each fact appears once in the whole summary, under the one heading that fits it best.",
       "a team's short regular round where each person says what they did, will do and is stuck on"},
      {"one_on_one", "1:1", {{"Topics", 6}, {"Agreed", 4}, {"Follow-ups", 6}}, "", kSingleHeadingRule,
       kScrambled},
      {"sales_call", "Sales call", {{"Who", 4}, {"Need", 6}, {"Objections", 4}, {"Next", 6}}, "",
       kSingleHeadingRule,
       "a call with an outside customer or prospect who may buy, where they state needs and objections"},
      {"interview", "Interview", {{"Claims", 6}, {"Evidence", 6}, {"Concerns", 4}}, "", kSingleHeadingRule,
       kScrambled},
      {"retro", "Retro or planning", {{"Went well", 6}, {"Did not go well", 6}, {"Actions", 6}}, "",
       kSingleHeadingRule, "a team looking back at a period to say what went well and badly, or planning the next one"},
      {"lecture", "Lecture", {{"Key points", 8}, {"Definitions", 6}}, kScrambled, kSingleHeadingRule, kScrambled},
  };
  return table;
}

// The "*" in lecture's shape rule fetches "lecture.shape_rule", while standup's plain rule is
// returned unchanged.
std::string unscrambled_or(std::string_view value, std::string_view name) {
  return value == kScrambled ? builtin_text(name) : std::string(value);
}

Template make_builtin(const BuiltIn& row) {
  const std::string id(row.id);
  Template out;
  out.id = id;
  out.name = row.name;
  out.purpose = builtin_text(id + ".purpose");
  for (const auto& section : row.sections) {
    // For id "standup" and heading "Done" the rule is looked up as "standup.Done". A name that is
    // not found raises no error and leaves the rule empty.
    out.sections.push_back({std::string(section.heading), builtin_text(id + "." + std::string(section.heading)),
                            section.cap});
  }
  out.shape_rule = unscrambled_or(row.shape_rule, id + ".shape_rule");
  out.merge_rule = row.merge_rule;
  out.detect_hint = unscrambled_or(row.detect_hint, id + ".hint");
  return out;
}

// An empty string passes; an absent key, null or another type fails.
Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return fail(uncoded, fmt::format("missing field `{}`", key));
  if (!found->is_string()) return fail(uncoded, fmt::format("invalid type for `{}`: expected a string", key));
  return found->get<std::string>();
}

// Null counts as absent and gives the empty text, but a number or a list is still refused.
Result<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return fail(uncoded, fmt::format("invalid type for `{}`: expected a string", key));
  return found->get<std::string>();
}

}  // namespace

std::string unscramble_text(std::string_view stored) {
  std::string out(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The key starts again after its last byte, so index 8 is combined with key byte 0. The length
    // does not change.
    out[i] = static_cast<char>(static_cast<std::uint8_t>(stored[i]) ^ kScrambleKey[i % kScrambleKey.size()]);
  }
  return base::is_valid_utf8(out) ? out : std::string();
}

// Names are compared exactly, capitals included, and the first match wins.
std::string builtin_text(std::string_view name) {
  for (const auto& text : scrambled_texts()) {
    if (text.name == name) return unscramble_text(text.bytes);
  }
  return {};
}

// The language runs this initialisation once even if several threads arrive together. The
// reference stays valid until the program ends, so callers may keep it, but a changed list needs a
// copy.
const std::vector<Template>& builtin_templates() {
  static const std::vector<Template> templates = [] {
    std::vector<Template> out;
    for (const auto& row : builtin_table()) out.push_back(make_builtin(row));
    return out;
  }();
  return templates;
}

// Returns a copy, which lets template_by_id search a temporary list and still hand back a valid
// template.
std::optional<Template> lookup_in(const std::vector<Template>& templates, std::string_view id) {
  for (const auto& candidate : templates) {
    if (candidate.id == id) return candidate;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const Template& value) {
  // Made an array from the start so that a template without sections is written with [] and not
  // null.
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const auto& section : value.sections) {
    sections.push_back({{"heading", section.heading}, {"rule", section.rule}, {"cap", section.cap}});
  }
  return {{"id", value.id},
          {"name", value.name},
          {"purpose", value.purpose},
          {"sections", std::move(sections)},
          {"shape_rule", value.shape_rule},
          {"merge_rule", value.merge_rule},
          {"custom", value.custom},
          {"detect_hint", value.detect_hint}};
}

std::string to_json_text(const Template& value) {
  return base::json::to_compact_string(to_json(value));
}

// Checks only shape and types: an empty sections array or an empty heading is accepted here. For
// stored rows, custom_templates afterwards replaces the id and the custom flag.
Result<Template> read_template(std::string_view text) {
  const nlohmann::json object = TRY(base::json::parse(text));
  if (!object.is_object()) return fail(uncoded, "invalid type: expected a summary template object");
  Template out;
  out.id = TRY(required_text(object, "id"));
  out.name = TRY(required_text(object, "name"));
  out.purpose = TRY(required_text(object, "purpose"));
  auto sections = object.find("sections");
  if (sections == object.end()) return fail(uncoded, "missing field `sections`");
  if (!sections->is_array()) return fail(uncoded, "invalid type for `sections`: expected an array");
  for (const auto& section : *sections) {
    if (!section.is_object()) return fail(uncoded, "invalid type for a section: expected an object");
    Section read;
    read.heading = TRY(required_text(section, "heading"));
    read.rule = TRY(required_text(section, "rule"));
    if (auto cap = section.find("cap"); cap != section.end()) {
      // The parser marks whole numbers from 0 up as unsigned, so -1, 2.5 and "6" fail the type
      // test and 256 fails the range test. The range must be tested before the cast to 8 bits,
      // which would turn 256 into 0.
      if (!cap->is_number_unsigned() || cap->get<std::uint64_t>() > 255)
        return fail(uncoded, "invalid value for `cap`: expected an integer from 0 to 255");
      read.cap = static_cast<std::uint8_t>(cap->get<std::uint64_t>());
    }
    out.sections.push_back(std::move(read));
  }
  out.shape_rule = TRY(optional_text(object, "shape_rule"));
  out.merge_rule = TRY(optional_text(object, "merge_rule"));
  out.detect_hint = TRY(optional_text(object, "detect_hint"));
  // When the key is absent the flag stays false.
  if (auto custom = object.find("custom"); custom != object.end()) {
    if (!custom->is_boolean()) return fail(uncoded, "invalid type for `custom`: expected a boolean");
    out.custom = custom->get<bool>();
  }
  return out;
}

}  // namespace corvalune::summary_templates
