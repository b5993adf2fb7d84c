/*
 * Copies a template from left to right into a new string, replacing each placeholder on the way
 * and failing at the first bad one.
 */
#include "role_workflows/templates.h"

#include "base/text.h"

namespace corvalune::role_workflows {

Result<std::string> fill_template(std::string_view template_text, std::string_view text,
                                  std::string_view role, std::string_view meeting) {
  if (base::is_blank(template_text) || base::scalar_count(template_text) > kTemplateMaxCharacters) {
    return fail(uncoded, std::string(kTemplateLength));
  }
  std::string result;
  std::string_view rest = template_text;
  for (;;) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, open));
    // For "Hi {{ role }}!", "Hi " is copied, the name trims to "role", and "!" is left for the
    // next round. A "}}" with no opening before it is plain text.
    rest.remove_prefix(open + 2);
    const auto close = rest.find("}}");
    if (close == std::string_view::npos) return fail(uncoded, std::string(kTemplateUnclosed));
    const std::string_view name = base::trim(rest.substr(0, close));
    if (name == "text") {
      result.append(text);
    } else if (name == "role") {
      result.append(role);
    } else if (name == "meeting") {
      result.append(meeting);
    } else {
      return fail(uncoded, std::string(kTemplateUnknownName));
    }
    rest.remove_prefix(close + 2);
  }
  // Counted in bytes, while the template's own limit counts characters.
  if (result.size() > kRenderedMaxBytes) return fail(uncoded, std::string(kResultTooLarge));
  return result;
}

}  // namespace corvalune::role_workflows
