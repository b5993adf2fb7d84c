#pragma once
// The scalar value role: once subject and predicate of a quote are established, does the value the quote
// holds fill the requested slot, or is it another number of the same sentence? The model only chooses
// word positions; the host cuts the span out of the quote itself, and a second stage classifies that
// fixed span. Also the small tests of the claim-alignment replies the evidence-claim chain uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/run/span_replies.h"

namespace corvalune::discover {

struct RunContext;

struct ScalarRoleOutcome {
  bool accepted = false;
  std::string reason;  // one of the three fixed sentences when not accepted
  bool operator==(const ScalarRoleOutcome&) const = default;
};

ScalarRoleOutcome verify_scalar_value_role(RunContext& run, std::string_view requirement,
                                           std::string_view claim_template, std::optional<std::string_view> answer_kind,
                                           std::string_view quote, std::string_view proposition);

// The words of a quote (UAX #29 segments holding a letter or digit) as byte ranges.
std::vector<std::pair<std::size_t, std::size_t>> scalar_quote_words(std::string_view quote);
// The host-cut span of words first..last (1-based, inclusive), with a sign taken along before a word that
// begins with a digit; none when the positions are invalid or the span is not a literal span of the quote.
std::optional<std::string> cut_scalar_span(std::string_view quote, std::uint64_t first, std::uint64_t last);

// The fact correspondence check of a source-backed candidate; nothing without an exchange.
std::optional<ClaimAlignmentReply> check_fact_correspondence_for_claim(
    RunContext& run, dialogue_graph::TurnPacket packet, std::string_view candidate,
    const std::optional<dialogue_graph::SupportingExchange>& exchange, const std::string& correspondence_message,
    bool independent_binding, bool subject_binding_applies, const std::optional<std::string>& anchor,
    std::optional<std::uint64_t> branch);

// The reply is not a keep by the alignment verdict or by its decision word.
bool claim_alignment_not_kept(const ClaimAlignmentReply& reply, bool subject_required);
bool direct_relation_counterfactual_impossible(const ClaimAlignmentReply& reply);
bool claim_is_approximate(const EvidenceClaimReply& claim);

}  // namespace corvalune::discover
