/*
 * Turns outcome codes into fixed reason, verdict and gate records, and keeps them on the discarded
 * list of the branch they belong to. Recording goes from code to table row, then from key to the
 * run's evidence entry, so a passage has to be recorded while it is still in the evidence index.
 * The records hold copies of the text, so they outlast that entry. Clearing removes records by
 * key, and the code listing reads back the number stored in each record.
 */
#include "discover/run/dropped_passages.h"

#include <algorithm>
#include <array>

#include "discover/run/run_context.h"
#include "discover/run/switches.h"

namespace corvalune::discover {
namespace {

using V = DiscardVerdict;
using G = DiscardGate;

// A row's position is its code, so the order here has to agree with the constants in the header:
// kDropSubjectRejected is 16 and the row at index 16 is the subject binding one. A row inserted in
// the middle would shift the meaning of every code after it; new rows belong at the end, with the
// array size raised to match.
constexpr std::array<DropOutcome, 25> kDropOutcomes = {{
    {"outside the question's timeframe", V::outside_scope, G::timeframe},
    {"too short to state a discussion point", V::invalid, G::content_length},
    {"compaction screened as off-subject", V::reject, G::compaction_screen},
    {"compaction cut to the branch budget", V::budget, G::compaction_budget},
    {"metadata-only recording screened as off-subject", V::reject, G::recording_screen},
    {"screened as off-subject", V::reject, G::passage_screen},
    {"recording judged off-subject", V::reject, G::recording_qualification},
    {"not cited by recording qualification", V::not_selected, G::recording_qualification},
    {"overview judgement incomplete", V::unresolved, G::overview},
    {"overview passage judged non-substantive", V::reject, G::overview},
    {"passage judged off-subject", V::reject, G::membership},
    {"rejected by final speaker binding", V::reject, G::speaker},
    {"final speaker binding unavailable", V::unresolved, G::speaker},
    {"final claim relation unavailable", V::unresolved, G::claim_relation},
    {"did not survive exhaustive verification", V::reject, G::exhaustive_verification},
    {"coverage judgement incomplete", V::unresolved, G::coverage},
    {"recording rejected by subject binding", V::reject, G::recording_subject},
    {"branch judged missing", V::missing, G::qualification},
    {"not cited by qualification", V::not_selected, G::qualification},
    {"later qualification was not independently verified", V::unresolved, G::requalification},
    {"similarity fallback not needed after direct evidence was verified", V::not_needed, G::dense_routing},
    {"replaced by a source-checked later state", V::replaced, G::state_reconciliation},
    {"the final verifier selected a different literal answer passage", V::replaced, G::verification},
    {"did not survive verification", V::reject, G::verification},
    {"atomic claim relation remained unresolved", V::unresolved, G::claim_relation},
}};

}  // namespace

std::optional<DropOutcome> drop_outcome(int code) {
  // With 25 rows, 24 is the last code that finds a row; 25 and -1 both give none.
  if (code < 0 || static_cast<std::size_t>(code) >= kDropOutcomes.size()) return std::nullopt;
  return kDropOutcomes[static_cast<std::size_t>(code)];
}

void record_dropped_passage(RunContext& run, std::uint64_t branch, const std::string& key, int code) {
  if (branch >= run.branches.size()) return;
  const auto outcome = drop_outcome(code);
  if (!outcome) return;
  // The span views the single key in place, so the lookup by key list serves one key without
  // building a vector.
  const auto entries = run.evidence_by_keys(std::span(&key, 1));
  if (entries.empty()) return;
  auto& discarded = run.branches[branch].discarded;
  // A second drop of the same key is ignored even when its code differs: after code 5, a later
  // code 18 leaves the record at 5 until the key is cleared.
  if (std::any_of(discarded.begin(), discarded.end(), [&](const DiscardedPassage& d) { return d.key == key; }))
    return;
  const EvidencePassage& passage = entries.front()->passage;
  DiscardedPassage record;
  record.key = key;
  record.recording = passage.title && !passage.title->empty() ? *passage.title : title_or_untitled();
  record.found_by = std::string(found_by_word(passage.match_kind));
  record.reason = std::string(outcome->reason);
  record.verdict = outcome->verdict;
  record.gate = outcome->gate;
  // The code is kept beside the reason, verdict and gate because several rows share a verdict and
  // gate, which therefore can't be turned back into a code.
  record.outcome = code;
  discarded.push_back(std::move(record));
}

// Keys without a record are passed over. A cleared key can be recorded again, with a new code and
// at the end of the list.
void clear_dropped_passages(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  if (branch >= run.branches.size()) return;
  std::erase_if(run.branches[branch].discarded, [&](const DiscardedPassage& d) {
    return std::find(keys.begin(), keys.end(), d.key) != keys.end();
  });
}

std::vector<std::pair<std::string, int>> dropped_outcome_codes(const RunContext& run, std::uint64_t branch) {
  std::vector<std::pair<std::string, int>> out;
  if (branch >= run.branches.size()) return out;
  for (const auto& record : run.branches[branch].discarded) out.emplace_back(record.key, record.outcome);
  return out;
}

}  // namespace corvalune::discover
