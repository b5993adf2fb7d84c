/*
 * Checks that a number or other scalar in a quotation plays the role the question asks about, and
 * reads the replies of related claim checks. The check runs in a fixed order: the quotation's
 * words are numbered, a model picks a range, the host cuts that range out of the original text,
 * and a second prompt judges the cut span. The model returns positions and no text, so the value
 * judged comes from the quotation itself. Failed steps end in a refusal with a fixed sentence. The
 * small predicates at the end turn reply fields into yes or no answers for the calling code.
 */
#include "discover/verification/scalar_role.h"

#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/verification/claim_stages.h"
#include "discover/dialogue_graph/correspondence.h"
#include "discover/verification/dialogue_stages.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_helpers.h"
#include "discover/verification/verification_texts.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace vt = verification_texts;

// Bounds the numbered list put into the prompt: 256 words are accepted, while 257 are refused
// before any model call.
constexpr std::size_t kMostQuoteWords = 256;

bool begins_with_digit(std::string_view text) {
  // Four bytes hold the longest UTF-8 sequence, so the first scalar is complete even when a later
  // one is cut; only the first is examined.
  const std::u32string scalars = base::decode_utf8(text.substr(0, std::min<std::size_t>(text.size(), 4)));
  // Tests the Unicode numeric type, so characters such as "½" count as well as 0 to 9.
  return !scalars.empty() &&
         u_getIntPropertyValue(static_cast<UChar32>(scalars.front()), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The sign directly before `at`, as its byte length (0 for none).
std::size_t sign_before(std::string_view quote, std::size_t at) {
  for (std::string_view sign : {"+", "-", "\u00B1", "\u2212"}) {
    // The size test comes first because `at - sign.size()` is unsigned and would wrap near the
    // start of the quote.
    if (at >= sign.size() && quote.substr(at - sign.size(), sign.size()) == sign) return sign.size();
  }
  return 0;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> scalar_quote_words(std::string_view quote) {
  return source_validation::word_ranges(quote);
}

// Positions are 1-based and inclusive, as in the numbered prompt: in "about sixty GPU hours", 2
// and 3 give "sixty GPU".
std::optional<std::string> cut_scalar_span(std::string_view quote, std::uint64_t first, std::uint64_t last) {
  const auto words = scalar_quote_words(quote);
  // Zero is ruled out before `first - 1` is used, and the last test also covers a quote without
  // words.
  if (first < 1 || first > last || last > words.size()) return std::nullopt;
  std::size_t start = words[first - 1].first;
  const std::size_t end = words[last - 1].second;
  // Takes back a sign left outside the word range, since "-5" cut to "5" would change the value.
  // Words that do not start with a number keep their start, so a hyphen before them is not taken
  // for a minus.
  if (begins_with_digit(quote.substr(start))) start -= sign_before(quote, start);
  std::string span(quote.substr(start, end - start));
  if (!source_validation::quote_matches_source(span, quote)) return std::nullopt;
  return span;
}

ScalarRoleOutcome verify_scalar_value_role(RunContext& run, std::string_view requirement,
                                           std::string_view claim_template, std::optional<std::string_view> answer_kind,
                                           std::string_view quote, std::string_view proposition) {
  const std::string question = run.resolved_question.value_or(run.question);
  const std::string base = "Question: " + question + "\nFixed branch requirement: " +
                           base::collapse_white_space(requirement) + "\nFrozen question-only claim template: " +
                           std::string(claim_template) + "\nFrozen answer kind: " +
                           std::string(answer_kind.value_or("other")) + "\nEstablished evidence proposition: " +
                           base::collapse_white_space(proposition) + "\nExact transcript quote: " +
                           std::string(base::trim(quote)) + std::string(vt::kScalarBaseClosing);
  const auto words = scalar_quote_words(quote);
  if (words.empty() || words.size() > kMostQuoteWords) return {false, std::string(vt::kNoBoundedSpan)};
  std::string numbered;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) numbered += '\n';
    numbered += std::to_string(i + 1) + ": " +
                std::string(quote.substr(words[i].first, words[i].second - words[i].first));
  }
  const auto selection = run_json_stage(run, "select-scalar-source-span", vt::kScalarSpanPrompt,
                                        base + "\nNumbered candidate words:\n" + numbered, 96, 0.1f);
  if (selection.kind != StageOutcome::Kind::reply) return {false, std::string(vt::kSpanNotSelected)};
  const auto positions = ScalarValueSelection::from_reply(selection.text);
  if (!positions) return {false, std::string(vt::kSpanNotSelected)};
  const auto span = cut_scalar_span(quote, positions->first_word, positions->last_word);
  if (!span) return {false, std::string(vt::kSpanNotSelected)};
  // The second prompt repeats the full context and adds the span cut by the host.
  const std::string user = base + "\nHost-selected source span: " + *span;
  // One support verdict in two tries is enough. A missing reply, an unreadable one and a verdict
  // other than support each use up a try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto role = run_json_stage(run, "verify-scalar-fixed-value-role", vt::kScalarRolePrompt, user, 320, 0.1f);
    if (role.kind != StageOutcome::Kind::reply) continue;
    const auto verdict = FixedScalarVerdict::from_reply(role.text);
    if (verdict && verdict->verdict == dialogue_graph::CheckVerdict::support) return {true, {}};
  }
  return {false, std::string(vt::kValueRoleUnresolved)};
}

// Without a supporting exchange there is nothing to compare, so the result is empty and no check
// runs. The anchor is passed on only when subject binding applies.
std::optional<ClaimAlignmentReply> check_fact_correspondence_for_claim(
    RunContext& run, dialogue_graph::TurnPacket packet, std::string_view candidate,
    const std::optional<dialogue_graph::SupportingExchange>& exchange, const std::string& correspondence_message,
    bool independent_binding, bool subject_binding_applies, const std::optional<std::string>& anchor,
    std::optional<std::uint64_t> branch) {
  const dialogue_graph::TurnPacket held = std::move(packet);
  if (!exchange) return std::nullopt;
  RunDialogue dialogue(run);
  return dialogue_graph::check_fact_correspondence(
      dialogue, correspondence_context(run, branch), held, candidate, *exchange, correspondence_message,
      independent_binding, subject_binding_applies ? anchor : std::nullopt, branch);
}

// Keeping needs both the verdict derived from the fields and the reply's own decision word; if
// either differs, this returns true.
bool claim_alignment_not_kept(const ClaimAlignmentReply& reply, bool subject_required) {
  return claim_alignment_verdict(reply, subject_required) != AlignmentVerdict::keep ||
         parse_span_decision(reply.decision) != SpanDecision::keep;
}

bool direct_relation_counterfactual_impossible(const ClaimAlignmentReply& reply) {
  return supports(RelationshipWord(reply.relationship).value()) &&
         CounterfactualWord(reply.counterfactual) == Counterfactual::impossible;
}

// Either signal suffices, so a claim worded approximately counts even when its precision field
// says otherwise.
bool claim_is_approximate(const EvidenceClaimReply& claim) {
  return claim.precision == ClaimPrecision::approximate ||
         mentions_approximation(claim.evidence_claim);
}

}  // namespace corvalune::discover
