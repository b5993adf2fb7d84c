// Qualifying branches through the scripted model over the kit's history: fixture branches that end
// supported (with the quote the answer-span review verified), missing, partial and conflicting and read
// back the same after the store is reopened; the outcomes that ask no model; and how a "qualify" reply is
// read and checked against the candidates.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <functional>

#include "base/environment.h"
#include "discover/qualification/branch_qualification.h"
#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/saved_readers.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using Keys = std::vector<std::string>;
using Codes = std::vector<std::pair<std::string, int>>;

// Each test builds a fresh Qualifying, queues the model's replies by label, calls qualify and then
// looks at branch 0 of the run. Qualifying inserts the branch row before judging it, so a test can
// check the branch in memory or reopen the store and compare the saved row. The drop records are
// checked in memory only. Replies, contracts, scope and switches must all be in place before
// qualify is called, because nothing is asked or read again afterwards. The quote below is shared
// by the stored direct support and the expected verified quote, so the two cannot drift apart.
constexpr std::string_view kBudgetQuote = "the ingredient budget is now 52k";

// E1: kickoff, budget 40k; E2: budget check-in, "now 52k instead of 40k" with the reply after it; E3:
// the check-in's closing "52k it is"; E4: hiring (another topic).
struct Qualifying {
  // The members below are initialised before this body runs, so the model can be attached and the
  // run filled at once. The four passages go in as evidence without a search, and a test picks its
  // candidates from them by key.
  Qualifying() {
    testing::attach(run, model);
    run.question = "What is the ingredient budget now?";
    ResearchBranch branch;
    branch.label = "The current ingredient budget";
    branch.queries = {"ingredient budget"};
    run.branches.push_back(branch);
    add("E1", history.passage("kickoff", {"k3"}));
    add("E2", history.passage("budget", {"b1", "b2"}));
    add("E3", history.passage("budget", {"b3"}));
    add("E4", history.passage("hiring", {"h2"}));
  }
  // The recording is noted first because the next call moves the key and the passage away. In the
  // other order the note would be taken from moved-from values.
  void add(std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore({std::move(key), std::move(passage)});
  }
  // The contract the answer-span review checks a budget quote against, with the stored direct support.
  void reviewable() {
    // The requirement, contracts and relations all belong to branch index 0, the one branch this
    // fixture has. The stored relation cites E2, so a case using this setup needs E2 among its
    // candidates and in its reply.
    run.branches[0].requirement = "The current ingredient budget";
    run.contracts.answer_kinds[0] = "price";
    run.contracts.claim_templates[0] = "The ingredient budget is [ANSWER].";
    ClaimEvidenceRelationView relation;
    relation.evidence = {"E2"};
    relation.relation = ClaimRelation::support;
    relation.quote = std::string(kBudgetQuote);
    relation.relationship = "direct";
    relation.reason = "It states the budget.";
    run.contracts.claim_relations[0] = {relation};
  }
  // The branch needs its row before it is qualified. A failed insert is reported as a test failure
  // here, but the qualification still runs and its own result is returned.
  Result<void> qualify(const Keys& keys, const QualificationHooks& hooks = {}) {
    EXPECT_TRUE(insert_branches(run));
    return qualify_branch(run, 0, keys, hooks);
  }
  // The connection is taken after the reopen, so what is read comes from the store and not from
  // the run in memory. Evidence is read first because the branch reader takes it as input. If the
  // branches cannot be read, a default SavedBranch comes back and the caller's comparisons fail
  // instead of dereferencing nothing.
  SavedBranch read_back_after_restart() {
    history.reopen();
    auto db = history.store().connection();
    auto evidence = read_resumable_branch_evidence(**db, run.run_id);
    auto branches = read_resumable_branches(**db, run.run_id, *evidence, std::nullopt, run.question);
    EXPECT_TRUE(branches && branches->size() == 1);
    return branches && !branches->empty() ? branches->front() : SavedBranch{};
  }
  const ResearchBranch& branch() const { return run.branches[0]; }
  // The history must stay declared before the run, since members are initialised in declaration
  // order and the run is made from it.
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// The evidence is spliced in as raw JSON, while status and reason are put between quotes without
// escaping. So judged("missing", "[]") gives {"status":"missing","evidence":[],"reason":"r"}, and
// a reason holding a quote mark would break the object.
std::string judged(std::string_view status, std::string_view evidence, std::string_view reason = "r") {
  return R"({"status":")" + std::string(status) + R"(","evidence":)" + std::string(evidence) + R"(,"reason":")" +
         std::string(reason) + R"("})";
}

TEST(QualifyBranch, FixtureBranchesEndAsJudgedAndReadBack) {
  // The evidence, reason and quote fields are what the reopened store must return. The dropped
  // list is compared with the run in memory, in the order the drops were recorded.
  struct Case {
    std::string name;
    std::function<void(Qualifying&)> setup;
    std::vector<std::pair<std::string, std::string>> replies;
    Keys candidates;
    BranchStatus status;
    Keys evidence;
    std::optional<std::string> reason, verified_quote;
    bool verified_conflict = false;
    Codes dropped = {};
  };
  const auto plain = [](Qualifying&) {};
  // In the first case E3 is offered but not cited, so it is dropped, and the model's reason is not
  // kept for a supported branch. In the third, "supported" with an empty list contradicts itself
  // twice, so both candidates are kept under a fixed reason and none is dropped. In the last, the
  // saved reason is the state review's "40k then 52k.", not the "r" of the qualify reply.
  const Case cases[] = {
      {"supported with the quote the review verified",
       [](Qualifying& f) { f.reviewable(); },
       {{"qualify", judged("supported", R"(["E2"])", "The check-in states it.")},
        {"verify",
         R"({"verdict":"MATCH","required_kind":"price","quote_kind":"price","quote":"the ingredient budget is now 52k","reason":"r"})"},
        {"verify-answer-span", R"({"decision":"KEEP","quote":"the ingredient budget is now 52k","reason":"r"})"},
        {"verify-answer-span-conflict",
         R"({"decision":"KEEP","quote":"the ingredient budget is now 52k","quote_claim":"c","relationship":"direct","counterfactual":"impossible","quote_kind":"price","reason":"r"})"}},
       {"E2", "E3"}, BranchStatus::supported, {"E2"}, std::nullopt, std::string(kBudgetQuote), false,
       {{"E3", kDropNotCited}}},
      {"missing, every candidate dropped", plain,
       {{"qualify", judged("missing", "[]", "Nothing about the budget.")}}, {"E1", "E4"}, BranchStatus::missing, {},
       std::string("Nothing about the budget."), std::nullopt, false,
       {{"E1", kDropBranchMissing}, {"E4", kDropBranchMissing}}},
      {"partial after two inconsistent replies", plain,
       {{"qualify", judged("supported", "[]")}, {"qualify-retry", judged("supported", "[]")}}, {"E1", "E4"},
       BranchStatus::partial, {"E1", "E4"}, std::string("Evidence was found but could not be judged."),
       std::nullopt},
      {"conflicting when the state review confirms it", plain,
       {{"qualify", judged("conflicting", R"(["E1","E2"])")},
        {"reconcile-state",
         R"({"intent":"change","decision":"CONFLICT","evidence":["E1","E2"],"reason":"40k then 52k.","intent_quote":"","supersession_quote":""})"}},
       {"E1", "E2"}, BranchStatus::conflicting, {"E1", "E2"}, std::string("40k then 52k."), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new history and run for each case keep drops, contracts and saved rows from leaking into
    // the next one.
    Qualifying f;
    c.setup(f);
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    ASSERT_TRUE(f.qualify(c.candidates));
    EXPECT_EQ(f.branch().status, c.status);
    // A retry is part of the same round, so the case with two replies also counts one.
    EXPECT_EQ(f.branch().rounds, 1u);
    EXPECT_EQ(dropped_outcome_codes(f.run, 0), c.dropped);
    const SavedBranch saved = f.read_back_after_restart();
    EXPECT_EQ(saved.status, c.status);
    EXPECT_EQ(saved.accepted_keys, c.evidence);
    EXPECT_EQ(saved.status_reason, c.reason);
    EXPECT_EQ(saved.verified_quote, c.verified_quote);
    EXPECT_EQ(saved.verified_conflict, c.verified_conflict);
    EXPECT_EQ(saved.rounds, 1u);
  }
}

TEST(QualifyBranch, OutcomesThatAskNoModel) {
  // With no candidates there is nothing to judge, yet the attempt still counts as a round.
  Qualifying empty;
  ASSERT_TRUE(empty.qualify({}));
  EXPECT_EQ(empty.branch().status, BranchStatus::missing);
  EXPECT_EQ(empty.branch().status_reason, "No transcript passage matched this branch.");
  EXPECT_EQ(empty.branch().rounds, 1u);

  Qualifying noticed;
  // A scope notice stored for the branch takes the place of the general reason for finding
  // nothing.
  noticed.run.scope_notices[0] = "No recording since 2025-03-20 covers this subject.";
  ASSERT_TRUE(noticed.qualify({}));
  EXPECT_EQ(noticed.branch().status_reason, "No recording since 2025-03-20 covers this subject.");

  // Two chosen recordings and a branch whose queries hold no search term: every candidate supports it.
  Qualifying chosen;
  chosen.run.scope.kind = RecordingScope::Kind::selected;
  // These are the recordings E1 and E2 come from, so each chosen recording has a candidate
  // passage.
  chosen.run.scope.recording_ids = {chosen.history.recording("kickoff").id, chosen.history.recording("budget").id};
  chosen.run.branches[0].queries = {"what of the"};
  QualificationHooks hooks;
  // The hook returns an empty query for the branch's only query and leaves other text as it is,
  // which is how the branch comes to have no search term.
  hooks.prepare_search_query = [](RunContext&, std::string_view query) {
    return query == "what of the" ? std::string() : std::string(query);
  };
  ASSERT_TRUE(chosen.qualify({"E1", "E2"}, hooks));
  EXPECT_EQ(chosen.branch().status, BranchStatus::supported);
  EXPECT_EQ(chosen.branch().evidence_keys, (Keys{"E1", "E2"}));
  EXPECT_FALSE(chosen.branch().status_reason);
  // This path judges nothing and leaves the round count at zero, unlike the two empty outcomes
  // above.
  EXPECT_EQ(chosen.branch().rounds, 0u);

  for (const auto* f : {&empty, &noticed, &chosen}) EXPECT_TRUE(f->model->requests().empty());
}

TEST(QualifyBranch, ReadingAndCheckingTheJudgement) {
  // The labels list the qualify calls in order, so a case also proves whether a retry was asked
  // for. The candidates are E1, E3 and E4 in each case, which puts E2 and E9 outside them.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replies;
    BranchStatus status;
    Keys evidence;
    Keys labels;
  };
  // "E3 and e3" yields two keys that fold into one E3, and E9 is ignored without a retry. A
  // "missing" reply that cites E1 contradicts itself and is asked again. A pending status is
  // refused both times, so all three candidates are kept as partial. The unconfirmed conflict
  // keeps only the keys it cited, E1 and E4, not the whole candidate list.
  const Case cases[] = {
      {"a key named twice and a key outside the candidates", {{"qualify", judged("supported", R"(["E3 and e3","E9"])")}},
       BranchStatus::supported, {"E3"}, {"qualify"}},
      {"prose before an object cut off",
       {{"qualify", R"(Here is my judgement: {"status":"partial","evidence":["E1")"}}, BranchStatus::partial, {"E1"},
       {"qualify"}},
      {"escaped quotes throughout", {{"qualify", R"({\"status\":\"supported\",\"evidence\":[\"E4\"],\"reason\":\"x\"})"}},
       BranchStatus::supported, {"E4"}, {"qualify"}},
      {"missing that cites a key, then a good reply",
       {{"qualify", judged("missing", R"(["E1"])")}, {"qualify-retry", judged("supported", R"(["E1"])")}},
       BranchStatus::supported, {"E1"}, {"qualify", "qualify-retry"}},
      {"a pending status twice", {{"qualify", judged("pending", R"(["E1"])")}, {"qualify-retry", judged(" Pending", "[]")}},
       BranchStatus::partial, {"E1", "E3", "E4"}, {"qualify", "qualify-retry"}},
      {"conflicting without a confirmed conflict",
       {{"qualify", judged("conflicting", R"(["E1","E4"])")}}, BranchStatus::partial, {"E1", "E4"}, {"qualify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qualifying f;
    base::Environment environment;
    // The switches are replaced before qualifying so that the unconfirmed conflict ends partial.
    // The last test in the file leaves them alone and expects an unconfirmed conflict to end
    // supported.
    environment.set("CORVALUNE_DISCOVER_PER_RECORDING_VALUES", "off");
    f.run.switches = Switches(environment);
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    ASSERT_TRUE(f.qualify({"E1", "E3", "E4"}));
    EXPECT_EQ(f.branch().status, c.status);
    EXPECT_EQ(f.branch().evidence_keys, c.evidence);
    auto labels = f.model->labels();
    // The state review can add its own label to the list. It is removed because the table
    // describes only the qualify calls.
    std::erase(labels, "reconcile-state");
    EXPECT_EQ(labels, c.labels);
  }

  // A candidate that a source-checked later statement replaced is recorded as replaced, not uncited; the
  // first reason recorded for a key stays.
  Qualifying f;
  f.run.verification.superseded_candidates[0] = {"E1"};
  // E4 gets its record before the judgement, so being left uncited later does not change its
  // reason and it stays first in the list.
  record_dropped_passage(f.run, 0, "E4", kDropPassageScreen);
  f.model->reply("qualify", judged("supported", R"(["E3"])"));
  ASSERT_TRUE(f.qualify({"E1", "E3", "E4"}));
  // E3 is cited and has no record. E4 keeps the earlier reason, and E1 follows with the replaced
  // one.
  EXPECT_EQ(dropped_outcome_codes(f.run, 0),
            (Codes{{"E4", kDropPassageScreen}, {"E1", kDropReplacedByLaterState}}));
  EXPECT_EQ(f.branch().discarded[1].reason, "replaced by a source-checked later state");
  EXPECT_EQ(f.branch().discarded[1].recording, "Spring menu kickoff");
}

// E1 and E2 come from different recordings, one with 40k and one with 52k. No state review reply
// is scripted, so no conflict is confirmed; the branch is marked as holding one value per
// recording and counts as supported.
TEST(QualifyBranch, RecordingsThatEachStateTheirOwnValue) {
  Qualifying f;
  f.model->reply("qualify", judged("conflicting", R"(["E1","E2"])"));
  ASSERT_TRUE(f.qualify({"E1", "E2"}));
  EXPECT_TRUE(f.run.verification.per_recording_branches.contains(0));
  EXPECT_EQ(f.branch().status, BranchStatus::supported);
}

}  // namespace
}  // namespace corvalune::discover
