#pragma once
// The tool "search_transcripts": finds what was said in the recordings a client may see and cites each
// match by its stored utterance, with the recording's title and a speaker label the grant allows.

#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/recording_access.h"
#include "search/transcripts/transcript_search.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

inline constexpr std::size_t kSearchDepth = 500;
inline constexpr std::size_t kSearchTextBudget = 65'536;

ToolResult<nlohmann::json> tool_search_transcripts(store::StoreHandle& store, const AuthorizedGrant& grant,
                                                   const nlohmann::json& arguments);

// The finished recordings the client may see within the bounds and the set (when given), in id order.
ToolResult<std::vector<std::int64_t>> search_scope(store::StoreHandle& store, const AuthorizedGrant& grant,
                                                   std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                                   const std::optional<std::set<std::int64_t>>& recordings);

// The stored utterance behind a passage (lowest id of equal ones), or none.
ToolResult<std::optional<StoredUtterance>> canonical_evidence(store::StoreHandle& store,
                                                              const search::transcripts::TranscriptPassage& passage);

}  // namespace corvalune::mcp
