#pragma once
// The kinds of statement a workflow collects from a meeting's speech acts, and which kind and state
// pairs count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalune::workflow_analysis {

// In this fixed order, the order of every list built from them.
enum class StatementKind : std::uint8_t {
  decision,
  commitment,
  proposal,
  question,
  requirement,
  objection,
  risk,
  problem,
};

inline constexpr std::array<std::string_view, 8> kStatementKindNames = {
    "decision", "commitment", "proposal", "question", "requirement", "objection", "risk", "problem"};

inline std::string_view to_text(StatementKind kind) {
  return kStatementKindNames[static_cast<std::size_t>(kind)];
}

// The exact name (case-sensitive); none for any other text.
inline std::optional<StatementKind> statement_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatementKindNames.size(); ++i) {
    if (kStatementKindNames[i] == text) return static_cast<StatementKind>(i);
  }
  return std::nullopt;
}

// "kind:state" of a speech act that may become a candidate.
inline constexpr std::array<std::string_view, 10> kAcceptedPairs = {
    "decision:adopted", "decision:rejected",  "decision:deferred", "commitment:promised", "proposal:proposed",
    "question:open",    "requirement:stated", "objection:stated",  "risk:stated",         "problem:stated"};

}  // namespace corvalune::workflow_analysis
