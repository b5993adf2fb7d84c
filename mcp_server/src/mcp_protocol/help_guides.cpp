/*
 * Derives what the help resources show from the guides' own Markdown, so titles and descriptions
 * are stored nowhere else. Both extractors scan through one line helper and stop at the first line
 * that answers them. The resource list is rebuilt on each call from the same guides that the key
 * lookup scans.
 */
#include "mcp_protocol/help_guides.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace corvalune::mcp_protocol {
namespace {

// Calls `visit(line)` for each line (split at "\n", a trailing "\r" removed) until it returns false.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The last line may have no "\n", which makes end npos; without this return, end + 1 would
    // wrap to 0 and the same line would repeat forever.
    if (!visit(line) || end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<HelpGuide> help_guide(std::string_view key) {
  for (const HelpGuide& guide : help_guides()) {
    if (guide.key == key) return guide;
  }
  return std::nullopt;
}

std::string guide_title(const HelpGuide& guide) {
  std::string title(guide.key);
  for_each_line(guide.markdown, [&](std::string_view line) {
    if (!line.starts_with("# ")) return true;
    title = base::trim(line.substr(2));
    return false;
  });
  return title;
}

std::string guide_description(const HelpGuide& guide) {
  std::string description;
  bool after_title = false;
  for_each_line(guide.markdown, [&](std::string_view line) {
    // Skips everything up to and including the title, so a text without a "# " line gives an empty
    // description.
    if (!after_title) {
      after_title = line.starts_with("# ");
      return true;
    }
    const std::string_view trimmed = base::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) return true;
    description = trimmed;
    return false;
  });
  return description;
}

nlohmann::json help_resources() {
  nlohmann::json resources = nlohmann::json::array();
  for (const HelpGuide& guide : help_guides()) {
    resources.push_back({{"uri", std::string(kHelpUriPrefix) + std::string(guide.key)},
                         {"name", guide.key},
                         {"title", guide_title(guide)},
                         {"description", guide_description(guide)},
                         {"mimeType", "text/markdown"}});
  }
  return resources;
}

}  // namespace corvalune::mcp_protocol
