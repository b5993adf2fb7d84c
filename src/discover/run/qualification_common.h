#pragma once
// Small rules every branch-qualification step shares (only .cpp files include this).

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "discover/run/exhaustive_common.h"
#include "discover/run/run_context.h"

namespace corvalune::discover::qualification {

// One more qualification pass, kept at the largest count.
inline void add_round(ResearchBranch& branch) {
  if (branch.rounds < std::numeric_limits<std::uint32_t>::max()) ++branch.rounds;
}

// A model's reason as a status reason: trimmed and cut to 240 characters, none when empty.
inline std::optional<std::string> status_reason_from(std::string_view reason) {
  const auto trimmed = base::trim(reason);
  if (trimmed.empty()) return std::nullopt;
  return base::shorten_with_ellipsis(trimmed, 240);
}

inline bool listed(std::span<const std::string> keys, std::string_view key) {
  for (const auto& item : keys) {
    if (item == key) return true;
  }
  return false;
}

inline std::string shown_question(const RunContext& run) { return run.resolved_question.value_or(run.question); }

}  // namespace corvalune::discover::qualification
