/*
 * Asks the model for one exact quote that fills a single-value requirement, then lets plain text
 * matching decide whether the reply counts. The quote must occur in the joined text of the
 * candidates and then in at least one candidate alone. Only after both tests are the keys
 * reordered and the nomination written to the run's verification state, so every earlier exit
 * leaves both untouched.
 */
#include "discover/qualification/direct_scalar.h"

#include <limits>

#include <fmt/format.h>

#include "discover/words/planning_words.h"
#include "discover/run/qualification_common.h"
#include "discover/run/render_passages.h"
#include "discover/run/span_replies.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {
namespace {

constexpr std::string_view kPrioritizeLabel = "prioritize-direct-scalar-candidate";

// Rule 3 matters to the host: the quote is searched for in the passages, so a paraphrase is
// discarded just like an empty string.
constexpr std::string_view kPrioritizeInstruction =
    "Select the single best exact transcript quote for a scalar question.\n"
    "1. Choose the quote whose value directly fills the requested property or event.\n"
    "2. A refresh, review or retry interval, a downstream consequence, an aggregate, a component, a value "
    "for another property or a value for another event is not the requested value.\n"
    "3. Copy one complete sentence exactly from the shown canonical dialogue; if no direct quote exists, "
    "return an empty string.\n"
    "4. Do not explain or classify the quote; later independent audits own every semantic decision.\n"
    "5. Reply with exactly one JSON object and no prose: {\"quote\":\"one exact sentence or empty\"}";

// The passages' utterance texts, white space collapsed, one utterance per line.
std::string plain_lines(const std::vector<const EvidenceEntry*>& entries) {
  std::string out;
  for (const EvidenceEntry* entry : entries) {
    for (const auto& row : entry->passage.rows) {
      if (!out.empty()) out += "\n";
      out += collapse_whitespace(row.text, std::numeric_limits<std::size_t>::max());
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> recover_direct_scalar(RunContext& run, std::uint64_t b,
                                               std::span<const std::string> candidates) {
  std::vector<std::string> unchanged(candidates.begin(), candidates.end());
  const ResearchBranch& branch = run.branches.at(b);
  const auto kind = run.contracts.answer_kinds.find(b);
  const auto claim_template = run.contracts.claim_templates.find(b);
  const std::string requirement = branch.requirement.value_or(branch.label);
  const auto entries = run.evidence_by_keys(candidates);
  // The template line falls back to the requirement, and the requirement to the label. With
  // neither set on a branch labelled "launch date", both lines read "launch date".
  const std::string user = fmt::format(
      "Question: {}\nFrozen question-only claim template: {}\nFixed branch requirement: {}\nFrozen answer kind: "
      "{}\n\nCanonical dialogue:\n{}",
      qualification::shown_question(run),
      claim_template != run.contracts.claim_templates.end() ? claim_template->second : requirement, requirement,
      kind != run.contracts.answer_kinds.end() ? kind->second : std::string(),
      render_passages(entries, {}, std::nullopt, run.utc_offset_seconds));
  const auto outcome = run_json_stage(run, kPrioritizeLabel, kPrioritizeInstruction, user, 160, 0.1f);
  if (outcome.kind != StageOutcome::Kind::reply) return unchanged;
  const auto quote = parse_direct_scalar_reply(outcome.text);
  if (!quote) return unchanged;
  const std::string trimmed(base::trim(*quote));
  if (trimmed.empty() || !normalized_contains(trimmed, plain_lines(entries))) return unchanged;

  // A stable split. With candidates E1, E2, E3 and the quote in E2 and E3, the result is E2, E3,
  // E1 and E2 is nominated. A key without evidence goes to the rest, so no key is lost.
  std::vector<std::string> matching, rest;
  for (const auto& key : candidates) {
    const auto own = run.evidence_by_keys(std::span(&key, 1));
    if (!own.empty() && normalized_contains(trimmed, plain_lines(own))) matching.push_back(key);
    else rest.push_back(key);
  }
  // Reached when the quote matches only the joined text, for instance by running across two
  // passages.
  if (matching.empty()) return unchanged;
  run.verification.nominated_candidates[b] = {matching.front(), trimmed};
  matching.insert(matching.end(), rest.begin(), rest.end());
  return matching;
}

}  // namespace corvalune::discover
