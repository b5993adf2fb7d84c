#pragma once
// The answer-span review's late recoveries and their host checks: a closed menu of host-cut transcript
// sentences for an atomic question whose free extraction failed, the subject identity of a literally
// repaired quote, and a different exact sentence for a scalar question whose quote was rejected. Each
// recovered quote is audited again before the review may take it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover {

struct RunContext;

// A recovered span shaped like a successful extraction (verdict "MATCH").
struct RecoveredSpan {
  std::vector<std::string> keys;
  std::string verdict = "MATCH", required_kind, quote_kind, quote, reason;
  std::string subject;  // the bound subject text, or empty
  bool operator==(const RecoveredSpan&) const = default;
};

// Host-owned candidate spans S1 … S24, picked by the model and audited; none on any failure.
std::optional<RecoveredSpan> select_atomic_span(RunContext& run, std::uint64_t branch,
                                                std::span<const std::string> keys,
                                                std::span<const std::string> excluded_quotes);

struct IdentityCheck {
  enum class Kind : std::uint8_t { not_applicable, bound, rejected };
  Kind kind = Kind::not_applicable;
  std::string text;  // the bound subject, or the rejection's message
  bool operator==(const IdentityCheck&) const = default;
};
IdentityCheck verify_literal_repair_identity(RunContext& run, std::uint64_t branch, std::string_view quote,
                                             std::span<const std::string> keys);

std::optional<RecoveredSpan> verify_direct_scalar_recovery(
    RunContext& run, std::uint64_t branch, std::string_view requirement, std::string_view claim_template,
    std::string_view answer_kind, std::span<const std::string> keys, std::span<const std::string> extra_keys,
    std::string_view rejected_quote, std::optional<std::string_view> subject_anchor);

}  // namespace corvalune::discover
