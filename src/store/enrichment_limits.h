#pragma once
// How much of a finished recording the background passes over it read, and how they cut it: the same
// numbers for the passes themselves and for the summary backlog's question which recordings still have
// windows to read. Were the backlog to count more windows than a pass reads, a long recording would look
// unfinished for ever and hold up every recording behind it.

#include <cstdint>

namespace corvalune::store {

// A pass's windows start every this many transcript rows; a recording needs ceil(rows / stride) windows.
inline constexpr std::uint32_t kEnrichmentWindowStride = 7;
// Only the first this many transcript rows (in stored order) are ever read by a pass.
inline constexpr std::uint32_t kEnrichmentRowLimit = 10'000;

}  // namespace corvalune::store
