// The qualification pass through the scripted model over the kit's history: the briefing hand-over,
// verified evidence kept first and restored when a later pass is not verified, word-found passages
// judged before similarity ones, competing scalar values of an unscoped question, and the direct scalar
// recovery that may reorder the candidates.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/environment.h"
#include "discover/run/branch_record.h"
#include "discover/qualification/direct_scalar.h"
#include "discover/run/dropped_passages.h"
#include "discover/qualification/qualification_pass.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using Keys = std::vector<std::string>;
using Codes = std::vector<std::pair<std::string, int>>;

// E1 kickoff (launch March 3rd), E2 launch date change (March 17th), E3 launch retrospective (March
// 17th), E4 kickoff's closing line (by similarity), E5 finance review (by similarity), E6 budget check-in.
struct Passing {
  Passing() {
    testing::attach(run, model);
    run.question = "When does the spring menu launch?";
    environment.set("CORVALUNE_DISCOVER_PER_RECORDING_VALUES", "off");
    run.switches = Switches(environment);
    ResearchBranch branch;
    branch.label = "When the spring menu launches";
    branch.queries = {"launch date"};
    run.branches.push_back(branch);
    add("E1", history.passage("kickoff", {"k2"}));
    add("E2", history.passage("launch-moved", {"l1"}));
    add("E3", history.passage("launch-retro", {"x1"}));
    add("E4", history.passage("kickoff", {"k4"}, FoundBy::similar));
    add("E5", history.passage("finance", {"f2"}, FoundBy::similar));
    add("E6", history.passage("budget", {"b1"}));
    EXPECT_TRUE(insert_branches(run));
  }
  void add(std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore({std::move(key), std::move(passage)});
  }
  std::size_t calls(std::string_view label) const {
    const auto labels = model->labels();
    return std::count(labels.begin(), labels.end(), label);
  }
  ResearchBranch& branch() { return run.branches[0]; }
  DiscoverHistory history;
  // The switches the run reads; per-recording values off unless a test turns them on.
  base::Environment environment;
  RunContext run = history.new_run("When does the spring menu launch?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

std::string pass_reply(std::string_view status, std::string_view evidence) {
  return R"({"status":")" + std::string(status) + R"(","evidence":)" + std::string(evidence) + R"(,"reason":"r"})";
}

TEST(QualificationPass, BriefingEntryIsMappedWithoutQualifying) {
  Passing f;
  QualificationHooks hooks;
  hooks.briefing = [](RunContext&, std::uint64_t) -> std::optional<Result<Keys>> { return Result<Keys>(Keys{"E3"}); };
  const auto keys = qualify_branches(f.run, 0, Keys{"E1", "E2"}, hooks);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, Keys{"E3"});
  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_EQ(f.branch().rounds, 0u);
}

TEST(QualificationPass, VerifiedEvidenceComesFirstAndIsRestored) {
  // A partial branch with a verified quote: its evidence is offered first; the unverified later pass is
  // undone and the key it added is recorded as such.
  Passing f;
  f.branch().status = BranchStatus::partial;
  f.branch().status_reason = "Only the first date is verified.";
  f.branch().evidence_keys = {"E3"};
  f.run.contracts.verified_quotes[0] = "The launch on March 17th went well";
  f.model->reply("qualify", pass_reply("supported", R"(["E1"])"));
  const auto keys = qualify_branches(f.run, 0, Keys{"E1"});
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (Keys{"E3", "E1"}));
  EXPECT_EQ(f.branch().status, BranchStatus::partial);
  EXPECT_EQ(f.branch().status_reason, "Only the first date is verified.");
  EXPECT_EQ(f.branch().evidence_keys, Keys{"E3"});
  EXPECT_EQ(f.run.contracts.verified_quotes[0], "The launch on March 17th went well");
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (Codes{{"E1", kDropNotReverified}}))
      << "E3's own drop in the later pass is taken back";
  EXPECT_EQ(f.branch().discarded[0].reason, "later qualification was not independently verified");
}

TEST(QualificationPass, SimilarityPassagesAreAFallback) {
  // Word-found passages first; a similarity passage from a recording they already settled is not needed,
  // one from another recording is judged with them in a second qualification. The pass counts once.
  Passing f;
  f.model->reply("qualify", pass_reply("supported", R"(["E1"])"), 1).reply("qualify", pass_reply("supported", R"(["E1","E5"])"));
  const auto keys = qualify_branches(f.run, 0, Keys{"E1", "E4", "E5"});
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (Keys{"E1", "E5"}));
  EXPECT_EQ(f.calls("qualify"), 2u);
  EXPECT_EQ(f.branch().rounds, 1u);
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (Codes{{"E4", kDropSimilarityNotNeeded}}));
  EXPECT_EQ(f.branch().evidence_keys, (Keys{"E1", "E5"}));

  // Every candidate found the same way, or the "rrf" arm: one qualification.
  Passing same;
  same.model->reply("qualify", pass_reply("supported", R"(["E4"])"));
  ASSERT_TRUE(qualify_branches(same.run, 0, Keys{"E4", "E5"}));
  EXPECT_EQ(same.calls("qualify"), 1u);
  Passing rrf;
  rrf.run.retrieval_arm = RetrievalArm::rrf;
  rrf.model->reply("qualify", pass_reply("supported", R"(["E1"])"));
  ASSERT_TRUE(qualify_branches(rrf.run, 0, Keys{"E1", "E5"}));
  EXPECT_EQ(rrf.calls("qualify"), 1u);

  // A duration question with a word hit and a similarity hit in one recording is judged at once.
  Passing routed;
  routed.run.contracts.answer_kinds[0] = "duration";
  routed.model->reply("qualify", pass_reply("supported", R"(["E1"])"));
  ASSERT_TRUE(qualify_branches(routed.run, 0, Keys{"E1", "E4"}));
  EXPECT_EQ(routed.calls("qualify"), 1u);
}

TEST(QualificationPass, UnscopedScalarValuesFromTwoRecordings) {
  Passing f;
  f.run.contracts.answer_kinds[0] = "price";
  for (const auto* key : {"E1", "E6"}) {
    ClaimEvidenceRelationView relation;
    relation.evidence = {key};
    relation.relation = ClaimRelation::support;
    relation.quote = key;
    f.run.contracts.claim_relations[0].push_back(relation);
  }
  f.model->reply("qualify", pass_reply("supported", R"(["E1","E6"])"));
  ASSERT_TRUE(qualify_branches(f.run, 0, Keys{"E1", "E6"}));
  EXPECT_EQ(f.branch().status, BranchStatus::partial);
  EXPECT_EQ(f.branch().status_reason,
            "Several recordings independently support different candidates for this unscoped scalar question; no "
            "arbitrary value was selected.");
  EXPECT_EQ(f.branch().evidence_keys, (Keys{"E1", "E6"}));
  EXPECT_FALSE(f.run.contracts.verified_quotes.contains(0));
}

TEST(QualificationPass, UnscopedScalarValueComesFromASupportingQuote) {
  // Reconciliation keeps both recordings' values; the branch's value is the first supporting relation
  // with a quote among the kept keys: never a refuting one, never a blank quote.
  Passing f;
  f.run.contracts.answer_kinds[0] = "date";
  f.environment.unset("CORVALUNE_DISCOVER_PER_RECORDING_VALUES");
  const auto relate = [&](const char* key, ClaimRelation relation, std::string quote) {
    ClaimEvidenceRelationView view;
    view.evidence = {key};
    view.relation = relation;
    view.quote = std::move(quote);
    f.run.contracts.claim_relations[0].push_back(view);
  };
  relate("E1", ClaimRelation::refute, "the launch is on March 3rd");
  relate("E1", ClaimRelation::support, "  ");
  relate("E6", ClaimRelation::support, "March 17th");
  f.model->reply("qualify", pass_reply("supported", R"(["E1","E6"])"));
  f.model->reply("reconcile-state",
                 R"({"intent":"current","decision":"CONFLICT","evidence":["E1","E6"],"reason":"r",)"
                 R"("intent_quote":"","supersession_quote":""})");
  ASSERT_TRUE(qualify_branches(f.run, 0, Keys{"E1", "E6"}));
  EXPECT_EQ(f.branch().status, BranchStatus::supported);
  EXPECT_EQ(f.run.contracts.verified_quotes[0], "March 17th");
}

TEST(ScalarNomination, NominatesTheQuotedPassage) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;
    Keys order;
    std::optional<std::pair<std::string, std::string>> nomination;
  };
  const Keys candidates = {"E1", "E2", "E3"};
  const Case cases[] = {
      {"found after normalisation", R"({"quote":"  the OVEN repair slipped,  so the launch moves to March 17th. "})",
       {"E2", "E1", "E3"},
       std::pair<std::string, std::string>{"E2", "the OVEN repair slipped,  so the launch moves to March 17th."}},
      {"two passages hold it", R"(Sure: {"quote":"March 17th"})", {"E2", "E3", "E1"},
       std::pair<std::string, std::string>{"E2", "March 17th"}},
      {"cut off before the brace", R"({"quote":"We moved the launch to March 3rd.")", {"E1", "E2", "E3"},
       std::pair<std::string, std::string>{"E1", "We moved the launch to March 3rd."}},
      {"across two passages", R"({"quote":"two weeks. The oven repair slipped"})", candidates, std::nullopt},
      {"empty quote", R"({"quote":""})", candidates, std::nullopt},
      {"no quote key", R"({"value":"March 17th"})", candidates, std::nullopt},
      {"the stage fails", std::nullopt, candidates, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Passing f;
    f.run.contracts.answer_kinds[0] = "date";
    if (c.reply) f.model->reply("prioritize-direct-scalar-candidate", *c.reply);
    EXPECT_EQ(recover_direct_scalar(f.run, 0, candidates), c.order);
    const auto found = f.run.verification.nominated_candidates.find(0);
    if (c.nomination) {
      ASSERT_NE(found, f.run.verification.nominated_candidates.end());
      EXPECT_EQ(found->second, *c.nomination);
    } else {
      EXPECT_EQ(found, f.run.verification.nominated_candidates.end());
    }
  }

  // The pass runs it only for the four recovery kinds and two or more candidates.
  for (const auto& [kind, keys, asked] : {std::tuple<std::string, Keys, bool>{"count", {"E1", "E2"}, false},
                                          {"price", {"E1"}, false},
                                          {"date", {"E1", "E2"}, true}}) {
    Passing f;
    f.run.contracts.answer_kinds[0] = kind;
    ASSERT_TRUE(qualify_branches(f.run, 0, keys));
    EXPECT_EQ(f.calls("prioritize-direct-scalar-candidate"), asked ? 1u : 0u) << kind;
  }
}

}  // namespace
}  // namespace corvalune::discover
