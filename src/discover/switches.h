#pragma once
// The run's environment switches for the briefing path, read anew at every call, and the fallback title
// of a retrieved passage in the branch diagnostic.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "discover/evidence.h"

namespace corvalune::discover {

// CORVALUNE_DISCOVER_MAP_REDUCE: 0 off, 1 on (also the default), 2 "all".
std::uint8_t map_reduce_mode();
// CORVALUNE_DISCOVER_BRIEFING_COMPACTION and CORVALUNE_DISCOVER_BRIEFING_APPEND; on by default.
bool briefing_compaction_enabled();
bool briefing_append_enabled();

// A switch value read by the shared grammar: absent or not valid UTF-8 is on (1); trimmed and ASCII
// lower-cased, empty is on, "0", "off" and "false" are off (0), "all" is 2 where `all_allowed`, anything
// else on.
std::uint8_t read_switch(const char* value, bool all_allowed);

std::string title_or_untitled();

// The branch diagnostic for standard error: the branch's index, how many passages it holds and from how
// many recordings, and how many came by each route. Titles, labels and queries stay out of it: they are
// meeting content.
std::string branch_passages_diagnostic(std::uint64_t branch_index,
                                       std::span<const EvidenceEntry* const> passages);

}  // namespace corvalune::discover
