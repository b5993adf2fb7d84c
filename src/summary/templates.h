#pragma once
// Summary templates: the headings a summary has, what belongs under each and how many bullets each
// keeps, with two rules for the whole summary. Seven are built in; the user adds custom ones (stored in
// the database as the JSON form below).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::summary_templates {

inline constexpr std::uint8_t kDefaultCap = 6;
inline constexpr std::string_view kGeneralId = "general";
inline constexpr std::string_view kSingleHeadingRule =
    "Each fact appears once in the whole summary, under the one heading that fits it best.";

struct Section {
  std::string heading;
  std::string rule;
  std::uint8_t cap = kDefaultCap;

  bool operator==(const Section&) const = default;
};

struct Template {
  std::string id;
  std::string name;
  std::string purpose;
  std::vector<Section> sections;
  std::string shape_rule;
  std::string merge_rule;
  bool custom = false;
  std::string detect_hint;

  bool operator==(const Template&) const = default;
};

// The seven built-in templates, "general" first; built once on first use.
const std::vector<Template>& builtin_templates();

// The first template of `templates` whose id equals `id` byte for byte.
std::optional<Template> lookup_in(const std::vector<Template>& templates, std::string_view id);

// The JSON form (keys in the record's order).
nlohmann::ordered_json to_json(const Template& value);
std::string to_json_text(const Template& value);
// Reads the JSON form: id, name, purpose and sections (each with heading and rule) required; cap 0..255,
// 6 when absent; the rules and the hint empty when absent; other keys ignored; a key given twice refused.
Result<Template> read_template(std::string_view text);

}  // namespace corvalune::summary_templates
