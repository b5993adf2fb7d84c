#pragma once
// The nine built-in user guides (Markdown), offered as resources "corvalune://help/<key>" and searched by
// search_help. Each guide starts with "# <title>", then its introduction paragraph, then sections that
// begin with "## <heading>".

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvalune::mcp_protocol {

inline constexpr std::string_view kHelpUriPrefix = "corvalune://help/";

struct HelpGuide {
  std::string_view key;       // ASCII, lowercase, hyphenated
  std::string_view markdown;  // the full text
};

// The guides in their fixed order (resources/list order, search order).
std::span<const HelpGuide> help_guides();

// The guide whose key is exactly `key`.
std::optional<HelpGuide> help_guide(std::string_view key);

// The first "# " line without its marker, trimmed; the key when there is none.
std::string guide_title(const HelpGuide& guide);

// The first non-empty line after the title that is not a heading, trimmed; empty when there is none.
std::string guide_description(const HelpGuide& guide);

// The nine resource entries {"uri", "name", "title", "description", "mimeType"} in guide order.
nlohmann::json help_resources();

}  // namespace corvalune::mcp_protocol
