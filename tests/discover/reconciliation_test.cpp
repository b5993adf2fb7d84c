// Reconciling competing values across recordings through the scripted model: which evidence stands when
// an older and a newer recording disagree, when each recording states its own value, when they really
// conflict, and the revision check that alone may let a newer value replace an older one. The per-recording
// values of a branch and how they are marked.

#include "discover/qualification/reconciliation.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/qualification/per_recording.h"
#include "discover/qualification/reconciliation_texts.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// E1: kickoff, the budget is 40k (oldest); E2: budget check-in, "now 52k instead of 40k"; E3: finance
// review, "the budget of 52k held"; E4: hiring (another topic, latest but one); E5: a second passage of
// the budget check-in.
struct Reconciling {
  // Builds the state reconciliation starts from: a single branch, index 0, that is already
  // supported, plus five passages under fixed keys. The model is attached here so that the stages
  // started by a test get its scripted replies.
  Reconciling() {
    testing::attach(run, model);
    run.question = "What is the ingredient budget now?";
    ResearchBranch branch;
    branch.label = "budget";
    branch.requirement = "The current ingredient budget";
    branch.status = BranchStatus::supported;
    run.branches.push_back(branch);
    // Restoring sets the key by hand, so a test can write E1 to E5 directly. E2 and E5 come from
    // the same recording; the tests of "one recording" and of "a later key of the earlier
    // recording" depend on that pair, so a change of either passage's source changes what they
    // prove.
    run.evidence.restore({"E1", history.passage("kickoff", {"k3"})});
    run.evidence.restore({"E2", history.passage("budget", {"b1"})});
    run.evidence.restore({"E3", history.passage("finance", {"f2"})});
    run.evidence.restore({"E4", history.passage("hiring", {"h2"})});
    run.evidence.restore({"E5", history.passage("budget", {"b3"})});
  }
  // The result has two layers. The outer one fails when the call itself failed; the inner optional
  // is empty when reconciliation ran but decided nothing. That is why callers test both outcome
  // and *outcome. The index is fixed to 0, the branch the constructor adds.
  Result<std::optional<ReconciliationOutcome>> reconcile(std::vector<std::string> candidates,
                                                         std::vector<std::string> selected) {
    return reconcile_competing_states(run, 0, candidates, selected);
  }
  // Compares whole labels, so a request sent under any other label, even one that merely starts
  // with this text, is not counted.
  std::size_t calls(std::string_view label) const {
    const auto labels = model->labels();
    return std::count(labels.begin(), labels.end(), label);
  }
  // Must stay above run: members are initialized in declaration order, and the initializer of run
  // calls history.new_run.
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Builds the JSON by plain joining. The evidence argument is inserted raw, so the caller supplies
// its brackets and quotes and may send an array or a bare string. The other arguments are put
// between quotes without escaping, so they must contain no quotes of their own. The intent quote
// stays empty; a test that needs one writes its JSON by hand.
std::string state_reply(std::string_view intent, std::string_view decision, std::string_view evidence,
                        std::string_view supersession = "") {
  return R"({"intent":")" + std::string(intent) + R"(","decision":")" + std::string(decision) +
         R"(","evidence":)" + std::string(evidence) +
         R"(,"reason":"r","intent_quote":"","supersession_quote":")" + std::string(supersession) + R"("})";
}

// The accepted form of a revision: the old value comes from E1, the new one from E2, and the
// revision quote names the change in E2's own words. The rejected replies further down each differ
// from this one in a single respect.
constexpr std::string_view kRevised =
    R"({"decision":"revised","old_quote":"40k","new_quote":"52k","revision_quote":"now 52k instead of 40k"})";
// The other answer to the pair check: no change was stated, so the quotes are empty and neither
// value replaces the other.
constexpr std::string_view kUnchanged =
    R"({"decision":"unchanged","old_quote":"","new_quote":"","revision_quote":""})";

// Each row runs two model stages against each other: the state reply proposes what stands, and the
// pair check says whether the newer recording really revised the older one. Rows with the same
// candidates and a different second reply, intent or switch show which of them turns the outcome.
TEST(Reconciliation, TwoRecordingsDecideWhichValueStands) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates, selected;
    std::string state;
    std::string revision;  // every verify-revision-pair reply
    // False turns the per-recording feature off for the run, which makes a conflict between
    // recordings stay a conflict.
    bool per_recording_switch;
    std::optional<ReconciliationDecision> decision;  // none: the branch stays as qualification left it
    // Compared as ordered lists, and only for rows that expect a decision; rows without one leave
    // them empty.
    std::vector<std::string> keys, superseded;
    BranchStatus status = BranchStatus::supported;
  };
  // In the first row KEEP names the set already selected and the pair is unchanged, so there is
  // nothing to decide. In the third row the reply is the same KEEP of E2, but the pair check
  // reports a revision, so E1 is superseded and the decision is "revised". The fourth to sixth
  // rows share one pair of passages, E1 with 40k and E3 with 52k: intent "current" gives
  // per-recording values, intent "change" gives a conflict, and "current" with the switch off
  // gives a conflict too. The lower-case "e3" still counts as E3.
  const Case cases[] = {
      {"same value in both recordings",
       {"E2", "E3"},
       {"E2"},
       state_reply("current", "KEEP", R"(["E2"])"),
       std::string(kUnchanged),
       true,
       std::nullopt,
       {},
       {},
       BranchStatus::supported},
      {"older selection replaced by the newer revision",
       {"E1", "E2"},
       {"E1"},
       state_reply("current", "REPLACE", R"(["E2"])", "now 52k instead of 40k"),
       std::string(kRevised),
       true,
       ReconciliationDecision::revised,
       {"E2"},
       {"E1"},
       BranchStatus::supported},
      {"newer selection supersedes the older candidate",
       {"E1", "E2"},
       {"E2"},
       state_reply("current", "KEEP", R"(["E2"])"),
       std::string(kRevised),
       true,
       ReconciliationDecision::revised,
       {"E2"},
       {"E1"},
       BranchStatus::supported},
      {"each recording its own value",
       {"E1", "E3"},
       {"E1"},
       state_reply("current", "CONFLICT", R"(["E1","e3"])"),
       std::string(kUnchanged),
       true,
       ReconciliationDecision::per_recording,
       {"E1", "E3"},
       {},
       BranchStatus::supported},
      {"values that changed are a conflict of versions",
       {"E1", "E3"},
       {"E1"},
       state_reply("change", "CONFLICT", R"(["E1","E3"])"),
       std::string(kUnchanged),
       true,
       ReconciliationDecision::conflicting,
       {"E1", "E3"},
       {},
       BranchStatus::conflicting},
      {"without per-recording values a conflict stays one",
       {"E1", "E3"},
       {"E1"},
       state_reply("current", "CONFLICT", R"(["E1","E3"])"),
       std::string(kUnchanged),
       false,
       ReconciliationDecision::conflicting,
       {"E1", "E3"},
       {},
       BranchStatus::conflicting},
      {"an intent outside its words decides nothing",
       {"E1", "E2"},
       {"E1"},
       state_reply("present", "REPLACE", R"(["E2"])", "now 52k instead of 40k"),
       std::string(kRevised),
       true,
       std::nullopt,
       {},
       {}},
      {"a decision outside its words decides nothing",
       {"E1", "E2"},
       {"E1"},
       state_reply("current", "SWAP", R"(["E2"])", "now 52k instead of 40k"),
       std::string(kRevised),
       true,
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, because a run remembers decisions and superseded candidates, and
    // these would otherwise reach the next row.
    Reconciling f;
    base::Environment environment;
    // The variable is set only to turn the feature off. The rows that expect per-recording values
    // leave it unset, so they also show that the feature is on by default.
    if (!c.per_recording_switch) environment.set("CORVALUNE_DISCOVER_PER_RECORDING_VALUES", "off");
    // The switches are read from this local environment and not from the process, and they have to
    // be replaced before reconcile runs.
    f.run.switches = Switches(environment);
    // Both stages get a reply in every row, so an outcome of "no decision" comes from the content
    // of the replies and not from a stage left without an answer.
    f.model->reply("reconcile-state", c.state).reply("verify-revision-pair", c.revision);
    const auto outcome = f.reconcile(c.candidates, c.selected);
    ASSERT_TRUE(outcome);
    if (!c.decision) {
      // Nothing was decided, so there is no outcome to compare; the keys and the status of such a
      // row are not looked at.
      EXPECT_FALSE(*outcome);
      continue;
    }
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->decision, *c.decision);
    EXPECT_EQ((*outcome)->keys, c.keys);
    EXPECT_EQ((*outcome)->superseded, c.superseded);
    EXPECT_EQ((*outcome)->status, c.status);
    // The branch is marked in the run exactly when the decision is per_recording. Checking
    // equality, and not just presence, also catches a mark left by a plain conflict or a revision.
    EXPECT_EQ(f.run.verification.per_recording_branches.contains(0),
              *c.decision == ReconciliationDecision::per_recording);
    // The run remembers the candidates a revision check found superseded.
    if (c.name == "newer selection supersedes the older candidate") {
      // Selected by the row's name, so the two strings have to stay equal for this check to run.
      // The row matters because E2 was selected from the start: the selection does not change, and
      // the superseded E1 is the only new fact the run has to keep.
      EXPECT_EQ(f.run.verification.superseded_candidates[0],
                std::set<std::string>(c.superseded.begin(), c.superseded.end()));
    }
  }
}

// Values that differ by recording are their own decision, never reported as agreement.
TEST(Reconciliation, PerRecordingValuesAreNeverReportedAsAgreement) {
  Reconciling f;
  // The model calls it a conflict, while the pair check finds no revision. With intent "current"
  // that combination is what becomes per-recording values.
  f.model->reply("reconcile-state", state_reply("current", "CONFLICT", R"(["E1","E3"])"))
      .reply("verify-revision-pair", std::string(kUnchanged));
  const auto outcome = f.reconcile({"E1", "E3"}, {"E1"});
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->decision, ReconciliationDecision::per_recording);
  // The reason is the fixed text from reconciliation_texts and not the "r" of the model's reply,
  // so the wording stays the same whatever the model writes.
  EXPECT_EQ((*outcome)->reason, reconciliation_texts::kPerRecordingReason);
}

TEST(Reconciliation, RememberedOnlyWhereDecided) {
  {
    Reconciling f;  // KEEP of the same set is remembered: the same inputs ask nothing again
    // The evidence is a bare string here, not an array. The single call counted below shows that
    // this form is read as a valid KEEP, since a reply that cannot be read is asked for again.
    f.model->reply("reconcile-state", state_reply("atemporal", "KEEP", R"("E2")"));
    // Checks only that the call did not fail; an empty decision passes as well.
    ASSERT_TRUE(f.reconcile({"E2", "E3"}, {"E2"}));
    ASSERT_TRUE(f.reconcile({"E2", "E3"}, {"E2"}));
    EXPECT_EQ(f.calls("reconcile-state"), 1u);
  }
  {
    Reconciling f;  // an unreadable reply is not remembered
    // Not JSON at all. The call still succeeds without a decision, and because nothing is stored
    // the second identical call has to ask again, which gives the count of 2.
    f.model->reply("reconcile-state", "no idea");
    ASSERT_TRUE(f.reconcile({"E2", "E3"}, {"E2"}));
    ASSERT_TRUE(f.reconcile({"E2", "E3"}, {"E2"}));
    EXPECT_EQ(f.calls("reconcile-state"), 2u);
  }
  {
    Reconciling f;  // one recording, or a selected key that is no candidate: no model call
    // E2 and E5 are two passages of one recording, so there are no competing recordings to
    // compare. In the next call E1 is selected without being among the candidates E2 and E3. Both
    // return before a request is made.
    EXPECT_FALSE(*f.reconcile({"E2", "E5"}, {"E2"}));
    EXPECT_FALSE(*f.reconcile({"E2", "E3"}, {"E1"}));
    EXPECT_TRUE(f.model->requests().empty());
  }
}

// A reply that claims a historical intent must quote the words of the question that show it. "in
// March" does not occur in "What is the ingredient budget now?", so the reply is refused although
// its KEEP would be valid otherwise. The padded, capitalized " Historical " is still recognized:
// the complaint concerns the missing witness, not the word.
TEST(Reconciliation, HistoricalIntentNeedsAWitnessInTheQuestion) {
  Reconciling f;
  const std::string unwitnessed =
      R"({"intent":" Historical ","decision":"KEEP","evidence":["E2"],"reason":"r","intent_quote":"in March"})";
  f.model->reply("reconcile-state", unwitnessed);
  EXPECT_FALSE(*f.reconcile({"E2", "E3"}, {"E2"}));
  const auto requests = f.model->requests();
  // The second request repeats the question with the reason for the refusal, and after another
  // such answer the branch is left undecided.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].request.user.find("no literal question witness"), std::string::npos);
}

// Checks the pair stage by itself. What it accepts comes back as the later keys, and what it
// refuses as an empty list, so a refusal and "unchanged" look the same to the caller.
TEST(Reconciliation, ARevisionMustBeLiteralAndStateTheChange) {
  struct Case {
    std::string name, reply;
    bool accepted;
  };
  // Each refused row breaks one rule. The decision has to be spelled exactly, so "Revised" fails,
  // unlike the forgiving reading of the intent above. The revision quote must say more than the
  // new value, the old value must occur in the earlier passage (45k does not occur where 40k was
  // said), the quote needs wording that signals a change, and a missing field voids the reply.
  const Case cases[] = {
      {"literal revision", std::string(kRevised), true},
      {"decision in capitals", R"({"decision":"Revised","old_quote":"40k","new_quote":"52k","revision_quote":"now 52k instead of 40k"})", false},
      {"revision is the new value itself", R"({"decision":"revised","old_quote":"40k","new_quote":"52k","revision_quote":"52k"})", false},
      {"old value not in the earlier passage", R"({"decision":"revised","old_quote":"45k","new_quote":"52k","revision_quote":"now 52k instead of 40k"})", false},
      {"no revision cue", R"({"decision":"revised","old_quote":"40k","new_quote":"52k","revision_quote":"Prices went up"})", false},
      {"a field missing", R"({"decision":"revised","old_quote":"40k","new_quote":"52k"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reconciling f;
    f.model->reply("verify-revision-pair", c.reply);
    const std::vector<std::string> earlier = {"E1"}, later = {"E2"};
    EXPECT_EQ(verify_revision_pair(f.run, earlier, later, false), c.accepted ? later : std::vector<std::string>{});
  }
  Reconciling f;  // a later key of the earlier recording, or an older one, is never sent
  const std::vector<std::string> earlier = {"E2"}, later = {"E5", "E1"};
  EXPECT_TRUE(verify_revision_pair(f.run, earlier, later, false).empty());
  // No request at all shows that the keys were filtered by recording order before the model was
  // involved.
  EXPECT_TRUE(f.model->requests().empty());
}

TEST(PerRecordingValues, GroupingAndMarking) {
  Reconciling f;
  // Covers the awkward inputs in one list: E5 joins E2 because they share a recording, E9 names no
  // passage and is left out, and the second E2 is not added again. Five keys become two groups,
  // {E2, E5} and {E1}.
  const std::vector<std::string> keys = {"E2", "E1", "E5", "E9", "E2"};
  const auto groups = group_keys_by_recording(f.run, keys);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].keys, (std::vector<std::string>{"E2", "E5"}));
  EXPECT_EQ(groups[1].keys, (std::vector<std::string>{"E1"}));

  // Fills a relation with the defaults that count as a usable value, so each entry below shows
  // only what sets it apart.
  const auto relation = [](std::vector<std::string> evidence, std::string quote,
                           ClaimRelation kind = ClaimRelation::support) {
    ClaimEvidenceRelationView view;
    view.evidence = std::move(evidence);
    view.relation = kind;
    view.quote = std::move(quote);
    view.relationship = "direct";
    return view;
  };
  f.run.branches[0].evidence_keys = {"E1", "E2", "E3", "E4"};
  // The branch starts as a verified conflict and with dropped passages, so that the checks below
  // can show that detection clears both.
  f.run.contracts.verified_conflicts.insert(0);
  record_dropped_passage(f.run, 0, "E1", 23);
  record_dropped_passage(f.run, 0, "E4", 23);
  // Three of the six relations give no value: the first cites two recordings at once, the refuting
  // one does not support its quote, and the blank quote is empty after trimming. E1, E3 and E4
  // remain, one value for each recording, and " 40k " is stored as "40k".
  f.run.contracts.claim_relations[0] = {
      relation({"E1", "E2"}, "spans two recordings"), relation({"E1"}, " 40k "),
      relation({"E2"}, "52k", ClaimRelation::refute), relation({"E2"}, "  "), relation({"E3"}, "52k held"),
      relation({"E4"}, "two of them")};
  ASSERT_TRUE(detect_values_per_recording(f.run, 0));
  // A reference into the run's map. The second detection below removes this entry, so values must
  // not be read after that call.
  const auto& values = f.run.verification.per_recording_values[0];
  ASSERT_EQ(values.size(), 3u) << "at most three values";
  EXPECT_EQ(values[0], (PerRecordingValue{{"E1"}, "40k"}));
  EXPECT_EQ(values[1], (PerRecordingValue{{"E3"}, "52k held"}));
  // E2 loses its place because neither of its own relations gave a value and the shared one was
  // skipped. The branch keeps just the keys that back a stored value.
  EXPECT_EQ(f.run.branches[0].evidence_keys, (std::vector<std::string>{"E1", "E3", "E4"}));
  EXPECT_EQ(f.run.branches[0].status_reason->size(), 76u);
  // The first value in order becomes the checked answer value of the branch.
  EXPECT_EQ(f.run.verification.checked_answer_values[0], "40k");
  EXPECT_FALSE(f.run.contracts.verified_conflicts.contains(0));
  // E1 and E4 were recorded as dropped before, but now each carries a value, so their drop records
  // have to go; otherwise a passage would count as kept and dropped at once.
  EXPECT_TRUE(dropped_outcome_codes(f.run, 0).empty());

  // One value is no per-recording answer: the earlier list goes.
  f.run.branches[0].evidence_keys = {"E1"};
  // The relations are unchanged, but with E1 as the sole accepted key just one recording can
  // supply a value. The call reports false and removes the stored list, so an outdated set of
  // values does not outlive the evidence behind it.
  EXPECT_FALSE(detect_values_per_recording(f.run, 0));
  EXPECT_FALSE(f.run.verification.per_recording_values.contains(0));
}

}  // namespace
}  // namespace corvalune::discover
