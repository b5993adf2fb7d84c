#pragma once
// Changing the template catalogue: the default template, the automatic-choice switch, saving a custom
// template (checked and normalised first; nothing is stored when a check fails) and deleting one with
// everything that points to it. Every change answers with the whole catalogue.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "command/call.h"
#include "summary/template_store.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary_templates {

inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxPurposeChars = 60;
inline constexpr std::size_t kMaxHeadingChars = 30;
inline constexpr std::size_t kMaxRuleChars = 240;
inline constexpr std::size_t kMinSections = 2;
inline constexpr std::size_t kMaxSections = 6;
inline constexpr std::string_view kNoSuchTemplate = "That summary template does not exist.";

struct SectionInput {
  std::string heading;
  std::string rule;
};

// A template as the page sends it; absent texts read as empty.
struct TemplateInput {
  std::optional<std::string> id;
  std::string name;
  std::string purpose;
  std::vector<SectionInput> sections;
};

// The catalogue as JSON text.
std::string catalogue_json(const TemplateCatalogue& catalogue);

Result<void> set_default_template(store::StoreHandle& store, std::string_view id);
Result<void> set_automatic(store::StoreHandle& store, bool enabled);
// Checks, normalises and stores; the id of the stored template.
Result<std::string, command::CommandError> save_template(store::StoreHandle& store,
                                                         const TemplateInput& input);
Result<void> delete_template(store::StoreHandle& store, std::string_view id);

}  // namespace corvalune::summary_templates
