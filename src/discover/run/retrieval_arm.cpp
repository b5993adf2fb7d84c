/*
 * Maps the switch's text to an arm by exact comparison, so "RRF" or "rrf " falls through to none,
 * as an unset switch does.
 */
#include "discover/run/retrieval_arm.h"

#include <string_view>

namespace corvalune::discover {

RetrievalArm parse_retrieval_arm(const base::Variable& value) {
  if (!value) return RetrievalArm::none;
  const std::string_view text(*value);
  if (text == "coverage") return RetrievalArm::coverage;
  if (text == "rrf") return RetrievalArm::rrf;
  return RetrievalArm::none;
}

}  // namespace corvalune::discover
