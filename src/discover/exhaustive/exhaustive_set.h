#pragma once
// Deciding the member set of a list branch: set composition (two independent readers compose the set of
// distinct requested members from the candidates; the host combines them, trusting a spoken list size
// only when both found it), single-span sufficiency (is one verified span the whole answer, one member,
// or no member at all) and the per-member claim check (each member must establish the branch's frozen
// claim on its own).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/exhaustive_state.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover {

struct RunContext;

struct ExhaustiveSetDecision {
  std::vector<std::size_t> members;  // 0-based candidate positions, ascending
  bool agreed = false;
  bool count_confirmed = false;  // then `members` has exactly the count both readers announced
  bool operator==(const ExhaustiveSetDecision&) const = default;
};

// A composition's result: a decision, or none when a reader gave no usable reply, or when both readers
// agreed on a spoken list size but kept more members than it (`overfull`): the set is then not decided,
// and the caller keeps its candidates rather than reading the branch as empty.
struct SetComposition {
  std::optional<ExhaustiveSetDecision> decision;
  bool overfull = false;
};

// Two model calls ("verify-exhaustive-set", then "verify-exhaustive-set-confirm"; none when the recording
// note fails, whose error is returned). `hint` is empty or a whole "Requested action hint: …\n" line.
Result<SetComposition> compose_exhaustive_set(RunContext& run, std::span<const ExhaustiveCandidate> candidates,
                                              std::string_view requirement, std::string_view hint,
                                              std::string_view claim_template);

enum class Sufficiency : std::uint8_t { complete, member, not_member, unavailable };
// The words the model writes (in capitals); unavailable is the host's, for a check that got no answer.
inline constexpr Vocabulary<Sufficiency, 3> kSufficiencyWords{{{
    {Sufficiency::complete, "complete"},
    {Sufficiency::member, "member"},
    {Sufficiency::not_member, "not_member"},
}}};

// One of the words, white space and ASCII case ignored; none otherwise.
std::optional<Sufficiency> parse_sufficiency(std::string_view decision);
// Two model calls ("verify-single-exhaustive-sufficiency", then its "-confirm" challenge), combined
// conservatively: fewer than two verdicts unavailable, either NOT_MEMBER wins, both COMPLETE complete,
// else member. The recording note's error is returned.
Result<Sufficiency> check_single_span_sufficiency(RunContext& run, const ExhaustiveCandidate& span,
                                                  std::string_view requirement, std::string_view hint,
                                                  std::string_view claim_template);

// Runs the evidence-claim check once per candidate and returns the kept ones in order. A rejected
// candidate's key joins `dropped_keys` and its note replaces `rejection_note`; an unavailable check also
// clears `all_verified` and adds the key to `unverified_keys`; `derived` keeps only entries of kept keys.
// An empty list changes nothing.
std::vector<ExhaustiveCandidate> verify_exhaustive_member_claims(
    RunContext& run, std::uint64_t branch, std::vector<ExhaustiveCandidate> candidates,
    std::span<const std::string> branch_keys, std::string_view claim_template, bool atomic_member,
    std::optional<std::string_view> answer_kind, bool& all_verified, std::optional<std::string>& rejection_note,
    std::set<std::string>& dropped_keys, std::set<std::string>& unverified_keys, std::vector<DerivedValue>& derived);

}  // namespace corvalune::discover
