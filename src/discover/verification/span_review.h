#pragma once
// The answer-span review of one branch: whether its candidate answer rests on a literal transcript span
// that answers the frozen question. Up to two attempts of independent stages (required-kind extraction,
// the independent reviewer, the claim-role audit, the entailment audit), then the recoveries (literal
// repair, speaker action, atomic span), then the final evidence-claim verification of the accepted quote
// and the speaker and subject bindings. The branch ends supported (or partial for a timing target) with
// the keys whose passages hold the quote, or missing or partial through the branch's closing operations.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// Model failures never fail the review; store and evidence-admission errors do.
Result<void> review_answer_span(RunContext& run, std::uint64_t branch, std::span<const std::string> candidate_keys);

}  // namespace corvalune::discover
