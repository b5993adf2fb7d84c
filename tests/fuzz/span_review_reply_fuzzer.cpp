// Fuzzes the readers of the answer-span review and of the reconciliation of competing values, and what the
// host does with what they read. The first byte picks the reader; the rest is the reply. Readers must
// read or fail cleanly. The last choices run whole operations with the rest of the input cut at "\n--\n"
// into the replies of successive stages: reconciliation must only keep candidate keys and decide as its
// rules allow, an accepted revision must rest on literal quotes, and a review that ends supported must
// hold a quote that lies in its passages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/text.h"
#include "discover/qualification/reconciliation.h"
#include "discover/run/run_context.h"
#include "discover/run/span_replies.h"
#include "discover/verification/span_review.h"
#include "discover/run/text_matching.h"
#include "fuzz/script_model_client.h"

namespace {

using namespace corvalune;
namespace d = discover;

d::EvidencePassage passage(std::string chunk, std::int64_t recording, std::int64_t start, std::string speaker,
                           std::string text) {
  d::EvidencePassage p;
  p.chunk_id = std::move(chunk);
  p.recording_id = recording;
  p.started_at = start;
  p.title = "Budget " + std::to_string(recording);
  p.rows.push_back({"u" + std::to_string(recording), "system", std::move(speaker), 0, 5000, start, std::move(text), 0, 12});
  return p;
}

d::RunContext budget_run(std::string_view script) {
  d::RunContext run;
  run.question = "What is the ingredient budget now?";
  run.model_client = std::make_shared<fuzz::ScriptModelClient>(script);
  d::ResearchBranch branch;
  branch.label = "budget";
  branch.requirement = "The current ingredient budget";
  branch.queries = {"ingredient budget"};
  run.branches.push_back(branch);
  run.evidence.restore({"E1", passage("c1", 1, 1741000000, "Priya", "The ingredient budget is 40k for the spring.")});
  run.evidence.restore({"E2", passage("c2", 2, 1741600000, "Malik", "We changed it: the budget is now 52k instead of 40k.")});
  run.evidence.restore({"E3", passage("c3", 3, 1741900000, "Ana", "Our team budget stays at 30k.")});
  return run;
}

bool in_some_passage(const d::RunContext& run, std::string_view quote) {
  for (const auto& entry : run.evidence.entries()) {
    for (const auto& row : entry.passage.rows) {
      if (d::normalized_contains(quote, row.text)) return true;
    }
  }
  return false;
}

void reconcile(std::string_view script, bool per_recording) {
  auto run = budget_run(script);
  corvalune::base::Environment switch_values;
  if (!per_recording) switch_values.set("CORVALUNE_DISCOVER_PER_RECORDING_VALUES", "off");
  run.switches = d::Switches(switch_values);
  const std::vector<std::string> candidates = {"E1", "E2", "E3"}, selected = {"E1"};
  const auto outcome = d::reconcile_competing_states(run, 0, candidates, selected);
  if (!outcome) std::abort();  // no store: no store error
  if (*outcome) {
    const auto& o = **outcome;
    for (const auto& key : o.keys) {
      if (key != "E1" && key != "E2" && key != "E3") std::abort();
    }
    if (o.decision == d::ReconciliationDecision::per_recording &&
        (!per_recording || !run.verification.per_recording_branches.contains(0)))
      std::abort();
    if ((o.status == d::BranchStatus::conflicting) != (o.decision == d::ReconciliationDecision::conflicting))
      std::abort();
    if (o.keys.empty()) std::abort();
  }
  // The same inputs again are answered from the cache when the first answer was remembered.
  const d::ReconciliationKey key{0, false, candidates, selected};
  const bool remembered = run.verification.reconciliation_cache.contains(key);
  const auto passes = run.model_passes;
  const auto again = d::reconcile_competing_states(run, 0, candidates, selected);
  if (remembered && (run.model_passes != passes || !again || *again != *outcome)) std::abort();
}

void revision(std::string_view script) {
  auto run = budget_run(script);
  const std::vector<std::string> earlier = {"E1"}, later = {"E2", "E3"};
  for (const auto& key : d::verify_revision_pair(run, earlier, later, false)) {
    if (key != "E2" && key != "E3") std::abort();
  }
}

void review(std::string_view script, std::string_view kind) {
  auto run = budget_run(script);
  run.branches[0].status = d::BranchStatus::missing;
  if (!kind.empty()) run.contracts.answer_kinds[0] = std::string(kind);
  run.contracts.claim_templates[0] = "The ingredient budget is [ANSWER].";
  run.branch_claim_acts[0] = d::ClaimAct::quantity_or_attribute;
  const std::vector<std::string> keys = {"E1", "E2", "E3"};
  if (!d::review_answer_span(run, 0, keys)) std::abort();
  const auto& branch = run.branches[0];
  if (branch.status == d::BranchStatus::supported) {
    const auto quote = run.contracts.verified_quotes.find(0);
    if (quote == run.contracts.verified_quotes.end() || !in_some_passage(run, quote->second)) std::abort();
    if (branch.evidence_keys.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      if (auto reply = d::VerifyReply::from_reply(text)) (void)reply->is_empty();
      break;
    case 1:
      if (auto reply = d::StateReconciliationReply::from_reply(text)) {
        for (const auto& key : reply->evidence) {
          if (base::is_blank(key)) std::abort();
        }
      }
      break;
    case 2:
      (void)d::RevisionPairReply::from_reply(text);
      break;
    case 3:
      (void)d::AtomicSpanSelectionReply::from_reply(text);
      break;
    case 4:
      (void)d::parse_direct_scalar_reply(text);
      break;
    case 5:
      reconcile(text, true);
      break;
    case 6:
      reconcile(text, false);
      break;
    case 7:
      revision(text);
      break;
    case 8:
      review(text, "price");
      break;
    default:
      review(text, "");
      break;
  }
  return 0;
}
