// Fuzzes the readers of the list-answer stages and what the host does with what they read. The first byte
// picks the reader; the rest is the reply. Readers must read or fail cleanly. The last choices run whole
// operations with the rest of the input cut at "\n--\n" into the replies of successive stages: a set
// composition may only name candidate positions and confirm a count only when it agreed; a settled list
// branch may only accept members from its own keys whose quotes are literal in their passages, never
// reads missing with members, and gives every key it did not accept one outcome code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "discover/run/dropped_passages.h"
#include "discover/exhaustive/exhaustive_branch.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_extraction.h"
#include "discover/exhaustive/exhaustive_replies.h"
#include "discover/exhaustive/exhaustive_set.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "fuzz/script_model_client.h"

namespace {

using namespace corvalune;
namespace d = discover;

// Runs the list-answer code on arbitrary replies over three fixed passages, and aborts when a
// result contradicts its input or itself. The selector byte sends the rest either straight to a
// reader, whose result is dropped, or to a check. The composition and branch checks build a new
// run whose model client answers from the script, call one operation, then examine what it
// returned or the state it left in the run. The masking check needs no run and takes both quote
// and text from the input.
d::EvidencePassage passage(std::string chunk, std::int64_t recording,
                           std::vector<std::pair<std::string, std::string>> rows) {
  d::EvidencePassage p;
  p.chunk_id = std::move(chunk);
  p.recording_id = recording;
  p.started_at = 1741002000 + recording * 86400;
  p.title = "Recording " + std::to_string(recording);
  std::int64_t at = 0;
  for (auto& [speaker, text] : rows) {
    // Row ids use p.chunk_id because chunk has already been moved from: chunk "k" gives k0 and k1.
    // Row 1 spans 1000 to 1900, a gap of 100 before the next row would start.
    p.rows.push_back({p.chunk_id + std::to_string(at), "system", speaker, at * 1000, at * 1000 + 900, p.started_at,
                      text, 0, 8});
    ++at;
  }
  return p;
}

// The run has one branch, at index 0. The claim act, the claim template and the lookups in
// check_branch all use that same 0.
d::RunContext list_run(std::string_view script, bool value_branch) {
  d::RunContext run;
  run.question = "List every date we gave for the launch.";
  run.model_client = std::make_shared<fuzz::ScriptModelClient>(script);
  d::ResearchBranch branch;
  branch.label = "launch dates";
  branch.requirement = "A launch date the team gave";
  branch.coverage_all = true;
  run.branches.push_back(branch);
  // The claim act is all that value_branch changes, so the last two selector choices differ in
  // nothing else.
  run.branch_claim_acts[0] = value_branch ? d::ClaimAct::quantity_or_attribute : d::ClaimAct::decision_or_agreement;
  run.contracts.claim_templates[0] = "We gave [ANSWER] as the launch date.";
  // The second row has nothing to do with the launch, so a reply can also pick words that are in
  // the passage but do not answer the question.
  run.evidence.restore({"E1", passage("k", 1, {{"Priya", "We moved the launch to March 3rd."},
                                              {"Tomás", "The ingredient budget is 40k."}})});
  run.evidence.restore({"E2", passage("l", 2, {{"Priya", "The launch moves to March 17th."},
                                              {"Zhenya", "I'll tell the volunteers about March 17th."}})});
  // Repeats E1's launch sentence word for word in another chunk of the same recording, so the same
  // member can turn up under two keys.
  run.evidence.restore({"E3", passage("k2", 1, {{"Priya", "We moved the launch to March 3rd."}})});
  return run;
}

void check_composition(std::string_view script) {
  auto run = list_run(script, false);
  // A decision names positions in this list, 0 to 2. E2 appears twice, so a key alone does not
  // identify a candidate.
  const std::vector<d::ExhaustiveCandidate> candidates = {
      {"E1", "March 3rd", ""}, {"E2", "March 17th", ""}, {"E2", "the volunteers", ""}};
  auto composed = d::compose_exhaustive_set(run, candidates, "A launch date", "", "We gave [ANSWER].");
  if (!composed || !composed->decision) return;
  const auto& decision = *composed->decision;
  // A composition that reports itself overfull must not carry a decision as well.
  if (composed->overfull) std::abort();
  for (std::size_t i = 0; i < decision.members.size(); ++i) {
    if (decision.members[i] >= candidates.size()) std::abort();
    // Positions must rise strictly, which rules out duplicates and disorder together: 0, 2 passes,
    // while 1, 1 and 2, 0 abort.
    if (i > 0 && decision.members[i] <= decision.members[i - 1]) std::abort();
  }
  if (decision.count_confirmed && !decision.agreed) std::abort();
}

void check_branch(std::string_view script, bool value_branch) {
  auto run = list_run(script, value_branch);
  const std::vector<std::string> keys = {"E1", "E2", "E3"};
  // When settling fails, the state left in the run is not examined.
  if (!d::settle_exhaustive_branch(run, 0, keys)) return;
  const auto& branch = run.branches[0];
  // The rule runs one way: missing forbids evidence keys, but a branch without keys under another
  // status passes here.
  if (branch.status == d::BranchStatus::missing && !branch.evidence_keys.empty()) std::abort();
  if (branch.status == d::BranchStatus::pending || branch.status == d::BranchStatus::conflicting) std::abort();
  if (branch.rounds != 1) std::abort();
  for (const auto& key : branch.evidence_keys) {
    if (key != "E1" && key != "E2" && key != "E3") std::abort();
  }
  auto relations = run.exhaustive.accepted_relations.find(0);
  if (relations != run.exhaustive.accepted_relations.end()) {
    for (const auto& [key, quote] : relations->second) {
      // A quote of nothing but whitespace is let through. Any other must be literal in the passage
      // of its own key; being found under another key is not enough.
      if (!base::trim(quote).empty() && !d::literal_in_passage(run, key, quote)) std::abort();
    }
  }
  const auto outcomes = discover::dropped_outcome_codes(run, 0);
  for (const auto& [key, code] : outcomes) {
    if (code < 10 || code > 15) std::abort();
    // Accepted and dropped exclude each other, so a key with an outcome code may not be among the
    // branch's evidence keys.
    for (const auto& accepted : branch.evidence_keys) {
      if (accepted == key) std::abort();
    }
  }
  // The two groups must add up to the keys passed in. If only E2 is accepted, E1 and E3 need a
  // code each: 2 + 1 = 3.
  if (outcomes.size() + branch.evidence_keys.size() != keys.size()) std::abort();
}

void check_mask(std::string_view input) {
  // The first newline ends the quote, and later ones stay in the text: "ab\nxaby" gives quote "ab"
  // and text "xaby". Input without a newline is not checked.
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return;
  const auto text = input.substr(cut + 1);
  const auto quote = input.substr(0, cut);
  const auto masked = d::mask_normalized(text, quote, "[already extracted finding]");
  // Only the miss is checked: a text that does not contain the quote after normalizing must come
  // back unchanged. When it does contain it, any result passes.
  if (!d::normalized_contains(quote, text) && masked != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Default takes just the remainder 11, so a byte of 23 settles the branch with the quantity
  // claim act. A case added above it needs a larger divisor to be reached.
  switch (data[0] % 12) {
    case 0: (void)d::parse_passage_coverage_reply(reply); break;
    case 1: (void)d::ExhaustiveMemberReply::from_reply(reply); break;
    case 2: (void)d::ExhaustiveSetReply::from_reply(reply); break;
    case 3: (void)d::ExhaustiveContentScreenReply::from_reply(reply); break;
    case 4: (void)d::ExhaustiveSufficiencyReply::from_reply(reply); break;
    case 5: (void)d::SpeakerBoundSpanReply::from_reply(reply); break;
    case 6: (void)d::CompositionReply::from_reply(reply); break;
    case 7: (void)d::ResidualSpanRecoveryReply::from_reply(reply); break;
    case 8: check_mask(reply); break;
    case 9: check_composition(reply); break;
    case 10: check_branch(reply, false); break;
    default: check_branch(reply, true); break;
  }
  return 0;
}
