#pragma once
// search_help: ranks the sections of the built-in guides against a query and returns excerpts. Works from
// the guide texts alone; the application is never asked.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_protocol/help_guides.h"

namespace corvalune::mcp_protocol {

// The query's search terms: lower-cased runs of letters and digits, without one-letter runs and stop
// words, a plural "s" dropped from runs of five characters or more, sorted by bytes, without repeats.
std::vector<std::string> help_query_terms(std::string_view query);

// {"results": [{"guide", "title", "uri", "heading", "excerpt"}, ...]}, best first, at most `limit`
// (taken as 1 to 10) entries.
nlohmann::json search_guides(std::span<const HelpGuide> guides, std::string_view query, std::uint64_t limit);

// The same over the built-in guides.
nlohmann::json search_help(std::string_view query, std::uint64_t limit);

}  // namespace corvalune::mcp_protocol
