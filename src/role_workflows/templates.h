#pragma once
// Draft templates: the texts of draft, action item and service action nodes, with three placeholders
// ({{text}}, {{role}}, {{meeting}}, names trimmed). Values are inserted as they are and never scanned for
// placeholders themselves, so meeting words that look like a placeholder stay words.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::role_workflows {

inline constexpr std::string_view kTemplateLength = "A draft template must contain 1–8000 characters.";
inline constexpr std::string_view kTemplateUnclosed = "Close the draft placeholder with }}.";
inline constexpr std::string_view kTemplateUnknownName =
    "Use only {{text}}, {{role}}, or {{meeting}} in draft templates.";
inline constexpr std::string_view kResultTooLarge = "The workflow result is too large.";

inline constexpr std::size_t kTemplateMaxCharacters = 8000;
inline constexpr std::size_t kRenderedMaxBytes = 256000;

// The template with each placeholder replaced by its value, or one of the four messages above.
Result<std::string> fill_template(std::string_view template_text, std::string_view text,
                                  std::string_view role, std::string_view meeting);

}  // namespace corvalune::role_workflows
