#pragma once
// Direct scalar recovery: before a single-value branch (a date, price, setting or duration) with several
// candidate passages is judged, the model picks the one sentence that fills the requested property
// itself rather than a neighbouring value. When the host finds that sentence literally in candidate
// passages, those move to the front and the quote is nominated for the branch; the nomination is only a
// hint that later judgements weigh on their own.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvalune::discover {

struct RunContext;

// The candidates with the passages that contain the model's quote first (each part in candidate order),
// or the candidates unchanged. Never fails: any problem leaves the list and the nomination as they were.
std::vector<std::string> recover_direct_scalar(RunContext& run, std::uint64_t branch,
                                               std::span<const std::string> candidates);

}  // namespace corvalune::discover
