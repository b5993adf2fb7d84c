#pragma once
// The assembly of each branch's frozen contract from its working contract: final answer source and
// coverage, claim act, template and kind, subject anchor and binding mode, period; recording-answer
// branches search for their subject under a fixed requirement, broad passage branches get a fixed claim
// template, and every anchored branch carries its subject's words in each query. No model call.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/planning/contract_planner.h"

namespace corvalune::discover {

struct DerivedAnchor {
  std::string anchor;
  bool fixated = false;  // matched the question only loosely (an inflected word)
};
// The subject of an overview branch from its own queries: a literal span of the question (most words,
// the later query on a tie), else with `subject_fixation` (the run's switch) on a loose match, else none.
std::optional<DerivedAnchor> derive_subject_anchor(std::string_view question,
                                                   std::span<const std::string> queries,
                                                   std::optional<std::string_view> answer_kind,
                                                   bool subject_fixation);
// The queries without relative time words and the question's month word; emptied queries left out.
std::vector<std::string> strip_time_words_from_queries(std::string_view question,
                                                       std::span<const std::string> queries);

void assemble_contracts(ContractWork& work);

}  // namespace corvalune::discover
