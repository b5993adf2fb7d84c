#include "discover/retrieval_arm.h"

#include <cstdlib>
#include <string_view>

namespace corvalune::discover {

RetrievalArm parse_retrieval_arm(const char* value) {
  if (value == nullptr) return RetrievalArm::none;
  const std::string_view text(value);
  if (text == "coverage") return RetrievalArm::coverage;
  if (text == "rrf") return RetrievalArm::rrf;
  return RetrievalArm::none;
}

RetrievalArm retrieval_arm() {
  // A function-local static: initialised once even when several threads ask first at the same time.
  static const RetrievalArm arm = parse_retrieval_arm(std::getenv("CORVALUNE_DISCOVER_ARM"));
  return arm;
}

}  // namespace corvalune::discover
