#pragma once
// The retrieval experiment arm of Discover, chosen by the environment switch CORVALUNE_DISCOVER_ARM.

#include <cstdint>

#include "base/environment_fwd.h"

namespace corvalune::discover {

enum class RetrievalArm : std::uint8_t { none = 0, coverage = 1, rrf = 2 };

// The arm for a value of the switch: exactly "coverage" or exactly "rrf" (neither trimmed nor
// case-folded); anything else, or no value, is none.
RetrievalArm parse_retrieval_arm(const base::Variable& value);

}  // namespace corvalune::discover
