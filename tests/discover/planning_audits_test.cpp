// The host checks of the planning stages, as case tables: each audit accepts a reply only when it holds
// exactly one valid decision for every branch it was shown, and the literal-anchor and word rules it
// relies on.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "discover/planning/answer_audits.h"
#include "discover/planning/binding_audits.h"
#include "discover/planning/contract_assembly.h"
#include "discover/planning/contract_planner.h"
#include "discover/planning/plan_reply.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/planning/statement_state.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

// A decision that passes validation as it stands, so a case can spoil one field and know which
// rule answered. The values are positional: id, answer_from, coverage, claim_act, claim_template,
// answer_kind, subject_anchor, timeframe. Reordering the struct's fields would silently shift
// them, since they are text.
ContractDecision decision(std::string id, std::string anchor = "") {
  return {std::move(id),
          "passage",
          "one",
          "decision_or_agreement",
          "We decided [ANSWER] about the launch",
          "decision",
          std::move(anchor),
          "none"};
}

TEST(ContractStage, DecisionsAreAcceptedWholeOrNotAtAll) {
  const std::string question = "What did we decide about the launch date of Project Aurora?";
  auto two = [](ContractDecision first, ContractDecision second) { return std::vector{first, second}; };
  // The decision is taken by value, so the change touches a copy and cannot leak into another row.
  auto with = [](ContractDecision d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    std::string_view name;
    std::vector<ContractDecision> decisions;
    bool valid;
  };
  // Ids are trimmed and matched without case, but the number must be plain and between 1 and the
  // count: B0, B02, B+2 and B3 all fail for two branches. Listing B1 twice has the right number of
  // decisions yet leaves B2 undecided, so it fails too. The overlong template is 289 characters, 9
  // for the slot and its blank plus 280. An anchor word may be inflected, "launching" for
  // "launch", but a word foreign to the question is refused.
  const Case cases[] = {
      {"ids b2 and B1 in any order", two(decision(" b2 "), decision("B1")), true},
      {"B0", two(decision("B0"), decision("B1")), false},
      {"B02", two(decision("B02"), decision("B1")), false},
      {"B+2", two(decision("B+2"), decision("B1")), false},
      {"beyond the count", two(decision("B3"), decision("B1")), false},
      {"one id twice", two(decision("B1"), decision("B1")), false},
      {"one decision too few", {decision("B1")}, false},
      {"Recording and ALL",
       two(with(decision("B1"),
                [](auto& d) {
                  d.answer_from = " Recording";
                  d.coverage = "ALL";
                }),
           decision("B2")),
       true},
      {"recordings", two(with(decision("B1"), [](auto& d) { d.answer_from = "recordings"; }), decision("B2")),
       false},
      {"coverage both", two(with(decision("B1"), [](auto& d) { d.coverage = "both"; }), decision("B2")),
       false},
      {"recording_people act",
       two(with(decision("B1"), [](auto& d) { d.claim_act = "recording_people"; }), decision("B2")), true},
      {"unknown kind", two(with(decision("B1"), [](auto& d) { d.answer_kind = "amount"; }), decision("B2")),
       false},
      {"template without slot",
       two(with(decision("B1"), [](auto& d) { d.claim_template = "We decided"; }), decision("B2")), false},
      {"slot twice",
       two(with(decision("B1"), [](auto& d) { d.claim_template = "[ANSWER] and [ANSWER]"; }), decision("B2")),
       false},
      {"template too long",
       two(with(decision("B1"), [](auto& d) { d.claim_template = "[ANSWER] " + std::string(280, 'x'); }),
           decision("B2")),
       false},
      {"literal anchor", two(decision("B1", "Project Aurora"), decision("B2", "launch date")), true},
      {"anchor not in the question", two(decision("B1", "Borealis"), decision("B2")), false},
      {"inflected anchor word", two(decision("B1", "launching"), decision("B2")), true},
      {"unknown timeframe never fails",
       two(with(decision("B1"), [](auto& d) { d.timeframe = "someday"; }), decision("B2")), true},
  };
  // The count is two in each row, so a row with one decision fails for the missing branch and not
  // for its content.
  for (const auto& c : cases)
    EXPECT_EQ(contract_decisions_valid(c.decisions, 2, question), c.valid) << c.name;
}

TEST(ContractStage, ReplyLadderAndFallback) {
  const std::string good =
      R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one","claim_act":"other",)"
      R"("claim_template":"[ANSWER] x","answer_kind":"other","subject_anchor":"","timeframe":"none"}]})";
  // Prose and a code fence around the object are passed over; the decision inside is still read.
  EXPECT_EQ(parse_contract_reply("Sure!\n```json\n" + good + "\n```")->size(), 1u);
  std::string escaped;
  // Puts a backslash before each quote, as when a model returns its JSON escaped like the inside
  // of a string. The parser has to undo this before it can find the object.
  for (char c : good) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(parse_contract_reply(escaped)->size(), 1u);
  // Cut inside the second decision: what ended before the cut is read, and validation then refuses the
  // incomplete decision.
  auto cut = parse_contract_reply(good.substr(0, good.size() - 2) + R"(,{"id":"B2","answer_fr)");
  // The cut text was made by taking the closing "]}" off the good reply and appending a second
  // decision that stops inside a key.
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 2u);
  // The id ended before the cut and survives; the unfinished "answer_fr" key does not stop the
  // reading.
  EXPECT_EQ(cut->at(1).id, "B2");
  // Two decisions are present for two branches, so the count is right and the refusal comes from
  // the fields the second one lacks. Parsing is lenient because this check follows it.
  EXPECT_FALSE(contract_decisions_valid(*cut, 2, "Question"));
  EXPECT_EQ((parse_contract_reply("no object").error()).text(), "no JSON object in reply");
  // A key given twice makes the reply ambiguous, so it is refused instead of letting one of the
  // values win.
  EXPECT_FALSE(parse_contract_reply(R"({"branches":[],"branches":[]})").has_value());
  // Decisions may come as arrays of their fields.
  EXPECT_EQ(parse_contract_core_reply(R"({"branches":[["B1","other","price"]]})")->at(0).answer_kind,
            "price");

  std::vector<ResearchBranch> branches(2);
  // The label holds the slot marker on purpose. A template may contain [ANSWER] once only, so a
  // label copied as it stands would produce a contract that fails validation.
  branches[0].label = "Launch [ANSWER] date";
  branches[1].label = "";
  branches[1].answer_from_recording = true;
  branches[1].coverage_all = true;
  std::vector<CoreDecision> core{{"B1", "decision_or_agreement", "date"},
                                 {"b2", "recording_people", "person"}};
  ASSERT_TRUE(core_decisions_valid(core, 2));
  // Builds one full decision for each branch without a contract reply: act and kind come from the
  // core decision, source and coverage from the branch's own flags, and the template from its
  // label.
  auto fallback = evidence_blind_decisions(branches, core);
  // The marker in the label became the plain word "answer", which leaves the leading [ANSWER] as
  // the single slot.
  EXPECT_EQ(fallback[0].claim_template, "[ANSWER] completes Launch answer date");
  EXPECT_EQ(fallback[0].claim_act, "decision_or_agreement");
  // An empty label is replaced by a general phrase, so the template still reads as a sentence.
  EXPECT_EQ(fallback[1].claim_template, "[ANSWER] completes the planned branch");
  EXPECT_EQ(fallback[1].answer_from.text(), "recording");
  EXPECT_EQ(fallback[1].coverage.text(), "all");
  core[1].answer_kind = "amount";  // one bad field: nothing of the core reply is used
  EXPECT_FALSE(core_decisions_valid(core, 2));
  // Without core decisions the kind falls back to "other", and a usable decision still comes out
  // for the branch.
  EXPECT_EQ(evidence_blind_decisions(branches, std::nullopt)[0].answer_kind, "other");
}

TEST(ContractWords, LiteralAnchorsAndCoveredWords) {
  const std::string question = "What price was quoted for Project Aurora and the project plan?";
  // Runs of blanks do not prevent a match, and the result is the shorter "Aurora" without
  // "Project". The next check shows that "project plan" is kept whole.
  EXPECT_EQ(literal_subject_anchor(question, "Project   Aurora", "price"), "Aurora");
  EXPECT_EQ(literal_subject_anchor(question, "project plan", "price"), "project plan");
  // An anchor that only repeats the answer kind does not name a subject, so "price" gives none
  // although it stands in the question.
  EXPECT_EQ(literal_subject_anchor(question, "price", "price"), std::nullopt);
  EXPECT_EQ(literal_subject_anchor(question, "Borealis", "price"), std::nullopt);
  // These seven words are copied exactly from the question and no answer kind is given, so it is
  // the length that refuses them.
  EXPECT_EQ(literal_subject_anchor(question, "price was quoted for Project Aurora and", std::nullopt),
            std::nullopt);
  EXPECT_EQ(strip_covered_words("atlas last week", "last week", ""), "atlas");
  // Whole words are compared: "weekly" is not covered by "week" and stays.
  EXPECT_EQ(strip_covered_words("weekly atlas", "last week", ""), "weekly atlas");
  // The third argument protects words. "december" is covered by the period phrase but stays
  // because it is named there.
  EXPECT_EQ(strip_covered_words("december budget", "in December", "december"), "december budget");
  EXPECT_EQ(strip_covered_words("last week", "last week", ""), "");
  // Only "week" counts as a time word here, so "budget last week" becomes "budget last". The query
  // "week" is left empty and is removed from the list.
  EXPECT_EQ(strip_time_words_from_queries("What did the budget do last week?",
                                          std::vector<std::string>{"budget last week", "week"}),
            std::vector<std::string>{"budget last"});
  // The month is removed although the query writes it in lower case, and the abbreviation "Dec"
  // goes with it, leaving no query of its own.
  EXPECT_EQ(strip_time_words_from_queries("What was planned in December?",
                                          std::vector<std::string>{"december plan", "Dec"}),
            std::vector<std::string>{"plan"});
  // Two inflections of one word match, while words that merely look alike, such as launch and
  // lunch, do not.
  EXPECT_TRUE(words_match_loosely("launched", "launches"));
  EXPECT_FALSE(words_match_loosely("launch", "lunch"));
}

TEST(SourceAudit, ValidationTable) {
  const std::string question = "Who did I discuss the Green Valley supplier with?";
  // Positions count from zero and ids from one, so these two branches are B1 and B3. B2 was not
  // shown to the audit and needs no decision.
  const std::uint64_t listed[] = {0, 2};
  auto d = [](std::string id, std::string from, std::string anchor, std::string field, std::string relation) {
    return SourceAuditDecision{std::move(id), std::move(from), std::move(anchor), std::move(field),
                               std::move(relation)};
  };
  struct Case {
    std::string_view name;
    std::vector<SourceAuditDecision> decisions;
    bool selected;
    bool valid;
  };
  // A valid decision for B3, shared by the rows so that the outcome turns on what is said about
  // B1.
  const auto passage3 = d("B3", "passage", "", "none", "none");
  // For a recording answer, the people field requires the attendance relation and the time field
  // excludes it. The anchor must come from the question and may be blank only when a recording is
  // already selected. A passage answer carries no anchor. Giving B1 twice has the right length but
  // leaves B3 without a decision, so it fails.
  const Case cases[] = {
      {"people with attendance",
       {d("B1", "recording", "Green Valley", "people", "attendance"), passage3},
       false,
       true},
      {"ids by case and blanks",
       {d(" b1 ", "recording", "Green Valley", "people", "attendance"),
        d("b3", "Passage", "", "NONE", "Qualification")},
       false,
       true},
      {"people without attendance",
       {d("B1", "recording", "Green Valley", "people", "none"), passage3},
       false,
       false},
      {"time with attendance",
       {d("B1", "recording", "Green Valley", "time", "attendance"), passage3},
       false,
       false},
      {"anchor not in the question",
       {d("B1", "recording", "Valley Farms", "people", "attendance"), passage3},
       false,
       false},
      {"blank anchor, recording selected",
       {d("B1", "recording", " ", "recording", "none"), passage3},
       true,
       true},
      {"blank anchor, no recording selected",
       {d("B1", "recording", "", "recording", "none"), passage3},
       false,
       false},
      {"passage with an anchor",
       {d("B1", "recording", "Green Valley", "people", "attendance"),
        d("B3", "passage", "x", "none", "none")},
       false,
       false},
      {"extra decision",
       {d("B1", "recording", "Green Valley", "people", "attendance"), passage3, passage3},
       false,
       false},
      {"a branch twice",
       {d("B1", "recording", "Green Valley", "people", "attendance"), d("B1", "passage", "", "none", "none")},
       false,
       false},
      {"no decisions", {}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_audit_valid(c.decisions, listed, question, c.selected), c.valid) << c.name;
  // The field name is trimmed and matched without case. A field of "none" names no recording act,
  // so there is no value to return.
  EXPECT_EQ(recording_act_from_answer_field(" Time "), ClaimAct::recording_time);
  EXPECT_EQ(recording_act_from_answer_field("none"), std::nullopt);
}

TEST(CoverageAudits, CoverageAndBreadthTables) {
  using Decisions = std::vector<CoverageDecision>;
  // The result is indexed by branch position, with true for "all" and false for "one". Ids and
  // words may differ in case and blanks.
  EXPECT_EQ(coverage_audit_choices(Decisions{{"B1", "ALL"}, {"b2", " one "}}, 2),
            (std::vector<bool>{true, false}));
  // One unknown word voids the whole reply, including the valid decision for B2; the caller gets
  // no value instead of a partly filled list.
  EXPECT_EQ(coverage_audit_choices(Decisions{{"B1", "many"}, {"B2", "one"}}, 2), std::nullopt);
  EXPECT_EQ(coverage_audit_choices(Decisions{{"B1", ""}, {"B2", "one"}}, 2), std::nullopt);
  EXPECT_EQ(coverage_audit_choices(Decisions{{"B1", "all"}}, 2), std::nullopt);
  // B2 is given twice with the same word, and the reply is still refused: agreement between
  // repeats does not excuse them.
  EXPECT_EQ(coverage_audit_choices(Decisions{{"B1", "all"}, {"B2", "one"}, {"B2", "one"}}, 2), std::nullopt);
  // An object without decisions parses to an empty list and is no parse error. Judging
  // completeness is left to the check of the choices.
  EXPECT_EQ(parse_coverage_audit_reply("{}")->size(), 0u);

  // Positions 1 and 3 are shown to the model as B2 and B4.
  const std::uint64_t listed[] = {1, 3};
  std::map<std::uint64_t, std::uint8_t> breadth;
  EXPECT_TRUE(assign_status_breadth(listed, {{"B2", " Atomic "}, {"b4", "overall"}}, breadth));
  // The map is keyed by position, not by the number in the id: B2 is stored under 1 as 0 for
  // atomic, and B4 under 3 as 1 for overall.
  EXPECT_EQ(breadth, (std::map<std::uint64_t, std::uint8_t>{{1, 0}, {3, 1}}));
  // In order: no decisions, one missing, an empty word, an unknown word, and B2 given twice beside
  // a complete set.
  for (const auto& bad :
       std::vector<std::vector<BreadthDecision>>{{},
                                                 {{"B2", "atomic"}},
                                                 {{"B2", "atomic"}, {"B4", ""}},
                                                 {{"B2", "atomic"}, {"B4", "wide"}},
                                                 {{"B2", "atomic"}, {"B2", "overall"}, {"B4", "overall"}}}) {
    // A new map for each reply, so entries from an earlier one cannot affect the next.
    std::map<std::uint64_t, std::uint8_t> map;
    EXPECT_FALSE(assign_status_breadth(listed, bad, map)) << bad.size();
  }
}

// Holds what a ContractWork refers to. work reads and changes the run and the branches in this
// fixture, so both must be declared before it and live as long as it does. Copying a fixture would
// leave the copy's work tied to the original's members.
struct WorkFixture {
  explicit WorkFixture(std::string question_text, std::size_t count) : branches(count) {
    work.question = std::move(question_text);
    // One core contract for each branch, because the stages index cores and branches by the same
    // position.
    work.cores.assign(count, CoreContract{});
  }
  RunContext run;
  std::vector<ResearchBranch> branches;
  ContractWork work{run, "", branches, {}, {}, {}, {}, {}, {}};
};

TEST(SubjectAudit, ValidationTable) {
  WorkFixture f("What price was quoted for Project Aurora by Green Valley Farms?", 2);
  // This template names its subjects and the second one names none. The audit treats the two
  // differently when a reply gives an anchor that the template does not contain.
  f.work.cores[0].claim_template = "Green Valley Farms quoted [ANSWER] for Aurora";
  f.work.cores[0].subject_anchor = "Green Valley Farms";
  f.work.cores[0].answer_kind = AnswerKind::price;
  f.work.cores[1].claim_template = "The offer stands at [ANSWER]";
  const std::uint64_t listed[] = {0, 1};
  using D = std::vector<SubjectDecision>;
  struct Case {
    std::string_view name;
    D decisions;
    bool valid;
  };
  // Binding words are trimmed and matched without case, and decisions may come in any order.
  // "none" must come without an anchor. "Project Aurora" passes although the template says only
  // "Aurora", since the anchor is reduced to its naming word. "Green Valley" is accepted for B2,
  // whose template has no subject to contradict. The seven-word row is copied from the question,
  // so its length is what fails it.
  const Case cases[] = {
      {"identity and none, in reverse order",
       D{{"b2", "none", ""}, {"B1", " Identity ", "Green Valley Farms"}}, true},
      {"Project Aurora kept in the template as Aurora",
       D{{"B1", "identity", "Project Aurora"}, {"B2", "none", ""}}, true},
      {"anchor absent from a template that kept the subject",
       D{{"B1", "referent", "price"}, {"B2", "none", ""}}, false},
      {"anchor absent from a template without a subject",
       D{{"B1", "none", ""}, {"B2", "identity", "Green Valley"}}, true},
      {"none with an anchor", D{{"B1", "none", "Aurora"}, {"B2", "none", ""}}, false},
      {"unknown binding", D{{"B1", "owner", "Aurora"}, {"B2", "none", ""}}, false},
      {"seven words", D{{"B1", "identity", "price was quoted for Project Aurora by"}, {"B2", "none", ""}},
       false},
      {"one too many", D{{"B1", "none", ""}, {"B2", "none", ""}, {"B2", "none", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_audit_valid(f.work, listed, c.decisions), c.valid) << c.name;
}

TEST(SpeakerAudit, AuditAndReviewTables) {
  const std::string question = "What did Priya object to about the budget?";
  // Positions 1 and 2, which the replies call B2 and B3.
  const std::uint64_t listed[] = {1, 2};
  using D = std::vector<SpeakerDecision>;
  // Order, case and blanks do not matter. A required speaker has to be named, and the name must
  // occur in the question.
  EXPECT_TRUE(speaker_audit_valid(question, listed, D{{"B3", "none", ""}, {"b2", "Required", "Priya"}}));
  // The rows from here each break one rule: a required speaker without a name, a name the question
  // does not contain, a name given with "none", and an unknown word.
  EXPECT_FALSE(speaker_audit_valid(question, listed, D{{"B2", "required", ""}, {"B3", "none", ""}}));
  EXPECT_FALSE(speaker_audit_valid(question, listed, D{{"B2", "required", "Tomás"}, {"B3", "none", ""}}));
  EXPECT_FALSE(speaker_audit_valid(question, listed, D{{"B2", "none", "Priya"}, {"B3", "none", ""}}));
  EXPECT_FALSE(speaker_audit_valid(question, listed, D{{"B2", "maybe", ""}, {"B3", "none", ""}}));
  // The host's own word for an undecided branch is no audit answer.
  EXPECT_FALSE(speaker_audit_valid(question, listed, D{{"B2", "unavailable", ""}, {"B3", "none", ""}}));

  // The review covers just the branches proposed to it, and must answer for these two and no
  // others.
  const std::string proposals[] = {"B2", "B3"};
  using R = std::vector<SpeakerReview>;
  // The keys take the spelling of the proposals: a reply for "b2" is stored as "B2", so a lookup
  // by proposal id finds it.
  EXPECT_EQ(speaker_review_map(proposals, R{{"b2", "NONE"}, {"B3", "required"}}),
            (std::map<std::string, SpeakerBinding>{{"B2", SpeakerBinding::none}, {"B3", SpeakerBinding::required}}));
  // A review that is not complete gives no map at all. The rows below do the same for an id that
  // was not proposed, a repeated id, an unknown word and the host's own "unavailable".
  EXPECT_EQ(speaker_review_map(proposals, R{{"B2", "none"}}), std::nullopt);
  EXPECT_EQ(speaker_review_map(proposals, R{{"B2", "none"}, {"B1", "none"}}), std::nullopt);
  EXPECT_EQ(speaker_review_map(proposals, R{{"B2", "none"}, {"B2", "none"}}), std::nullopt);
  EXPECT_EQ(speaker_review_map(proposals, R{{"B2", "none"}, {"B3", "maybe"}}), std::nullopt);
  EXPECT_EQ(speaker_review_map(proposals, R{{"B2", "none"}, {"B3", "unavailable"}}), std::nullopt);
}

TEST(PlanAudit, ValidationAndMerges) {
  // The reason is fixed because validity does not depend on it; the logging test below covers how
  // it is shown.
  auto d = [](std::string id, std::string action, std::string covered = "") {
    return PlanAuditDecision{std::move(id), std::move(action), std::move(covered), "why"};
  };
  using D = std::vector<PlanAuditDecision>;
  struct Case {
    std::string_view name;
    D decisions;
    bool valid;
  };
  // Branch ids must come in order, at least one branch must be kept, and a kept branch may not
  // name a cover. A redundant branch must name another branch that is itself kept, so dropping it
  // cannot lose the question's last cover. The number in covered_by is read more loosely than
  // contract ids: "B+1" passes here, while "B+2" fails there. B99999999999999999999 is larger than
  // 64 bits can hold and is refused, not wrapped round.
  const Case cases[] = {
      {"lower-case ids with blanks", D{d(" b1 ", "keep"), d("b2", " drop_redundant ", "B+1")}, true},
      {"covered by B0", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B0")}, false},
      {"covered by B-1", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B-1")}, false},
      {"covered by B", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B")}, false},
      {"covered by a bare number", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "1")}, false},
      {"covered by itself", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B2")}, false},
      {"covered by a dropped branch",
       D{d("B1", "DROP_UNASKED"), d("B2", "DROP_REDUNDANT", "B1"), d("B3", "KEEP")}, false},
      {"ids out of order", D{d("B2", "KEEP"), d("B1", "KEEP")}, false},
      {"no KEEP", D{d("B1", "DROP_UNASKED"), d("B2", "DROP_UNASKED")}, false},
      {"KEEP with covered_by", D{d("B1", "KEEP", "B2"), d("B2", "KEEP")}, false},
      {"unknown action", D{d("B1", "KEEP"), d("B2", "MERGE")}, false},
      {"overflowing number", D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B99999999999999999999")}, false},
  };
  for (const auto& c : cases) {
    // The count follows the row, two or three, so no row fails merely for having too few or too
    // many decisions.
    const std::size_t n = c.decisions.size() == 3 ? 3 : 2;
    EXPECT_EQ(validate_plan_audit(c.decisions, n).has_value(), c.valid) << c.name;
  }

  auto branches_with = [](std::vector<std::string> first, std::vector<std::string> second) {
    std::vector<ResearchBranch> branches(2);
    branches[0].queries = std::move(first);
    branches[1].queries = std::move(second);
    return branches;
  };
  {
    // "launch date" is in both lists, so the merged branch has three different queries, which
    // fits.
    auto branches = branches_with({"launch", "launch date"}, {"launch date", "go live"});
    auto audit = validate_plan_audit(D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B1")}, 2);
    // The merge has to run before the audit is applied. Applying sees only the branches and the
    // actions, so a merge that did not fit must already be reflected there, or the redundant
    // branch would be dropped with its queries lost.
    merge_redundant_queries(branches, *audit);
    auto kept = apply_plan_audit(branches, audit->actions);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].queries, (std::vector<std::string>{"launch", "launch date", "go live"}));
  }
  {
    // Nothing is shared here, so a merge would need four queries. It is not done: both branches
    // stay and the first keeps its own two.
    auto branches = branches_with({"launch", "launch date"}, {"opening", "go live"});
    auto audit = validate_plan_audit(D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B1")}, 2);
    merge_redundant_queries(branches, *audit);
    EXPECT_EQ(apply_plan_audit(branches, audit->actions).size(), 2u);
    EXPECT_EQ(branches[0].queries.size(), 2u);
  }
  {
    // Two branches redundant to one: merges are tried in branch order, so the earlier one is folded in.
    std::vector<ResearchBranch> branches(3);
    // Folding in the second branch brings this one from one query to three. The third branch would
    // add a fourth, so it is kept as a branch of its own although the audit called it redundant.
    branches[0].queries = {"launch"};
    branches[1].queries = {"launch date", "go live"};
    branches[2].queries = {"opening"};
    auto audit = validate_plan_audit(
        D{d("B1", "KEEP"), d("B2", "DROP_REDUNDANT", "B1"), d("B3", "DROP_REDUNDANT", "B1")}, 3);
    merge_redundant_queries(branches, *audit);
    auto kept = apply_plan_audit(branches, audit->actions);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].queries, (std::vector<std::string>{"launch", "launch date", "go live"}));
    EXPECT_EQ(kept[1].queries, std::vector<std::string>{"opening"});
  }
}

// Each branch the audit removes gets one line naming its position, its action and the model's reason,
// trimmed and cut to 160 characters.
TEST(PlanAudit, EachRemovedBranchIsLoggedWithItsReason) {
  testing::DiscoverHistory history;
  RunContext run = history.new_run("Who takes the screenshots, by when, and who owns them?");
  auto model = std::make_shared<testing::ScriptedStageModel>();
  testing::attach(run, model);
  // Ten characters over the limit, so the log line must be cut and end in an ellipsis.
  const std::string long_reason(170, 'x');
  model->reply("plan-branch-audit",
               nlohmann::json{{"branches",
                               {{{"id", "B1"}, {"action", "KEEP"}, {"covered_by", ""}, {"reason", "asked"}},
                                {{"id", "B2"},
                                 {"action", "DROP_REDUNDANT"},
                                 {"covered_by", "B1"},
                                 {"reason", "  B1 already finds the owner \n"}},
                                {{"id", "B3"}, {"action", "DROP_UNASKED"}, {"covered_by", ""}, {"reason", long_reason}}}}}
                   .dump());
  std::vector<ResearchBranch> branches(3);
  // Together with the second branch this makes two queries, which fits the merge. Otherwise the
  // second branch would be kept and would not be logged as removed.
  branches[0].queries = {"screenshots owner"};
  branches[1].queries = {"screenshots"};
  branches[2].queries = {"budget"};
  ::testing::internal::CaptureStderr();
  run_plan_audit(run, run.question, branches);
  // The leading :: reaches GoogleTest's own namespace; inside this one, plain testing means the
  // kit's namespace, as in the lines above.
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The whole output is compared, so a line for the kept first branch would fail the test.
  // Positions count from one, actions are written in lower case, and the blanks and line break
  // around the second reason are gone.
  EXPECT_EQ(err, "[corvalune] Discover plan branch 2 removed as drop_redundant: B1 already finds the owner\n"
                 "[corvalune] Discover plan branch 3 removed as drop_unasked: " +
                     std::string(160, 'x') + "\u2026\n");
  ASSERT_EQ(branches.size(), 1u);
}

TEST(StatementState, ValidationTable) {
  const std::string question = "Which limit did the committee approve last year?";
  struct Case {
    std::string_view name;
    StateContract candidate;
    // The expected contract is stored, not just a yes or no, because validation may return a
    // changed one. No value means refused.
    std::optional<StateContract> expected;
  };
  // Agreed, with "approve" as its span copied from the question, and no time claimed. Valid as it
  // stands, so it must come back unchanged.
  const StateContract neutral_time{"agreed", "approve", "unspecified", "", "unspecified"};
  // An agreed or disputed state needs a span found in the question; "any" needs none. "approved"
  // fails against "approve", since spans are exact where contract anchors may be inflected. With
  // an unspecified time, a time span is refused but a leftover scope is only reset. A historical
  // time needs a scope of fact or recording beside its span.
  const Case cases[] = {
      {"agreed with its span", neutral_time, neutral_time},
      {"disputed without a span", {"disputed", "", "unspecified", "", "unspecified"}, std::nullopt},
      {"unspecified is no state", {"unspecified", "", "unspecified", "", "unspecified"}, std::nullopt},
      {"unspecified time normalises its scope",
       {"any", "", "unspecified", "", "fact"},
       StateContract{"any", "", "unspecified", "", "unspecified"}},
      {"historical needs fact or recording",
       {"any", "", "historical", "last year", "unspecified"},
       std::nullopt},
      {"historical fact",
       {"any", "", "historical", "last year", "fact"},
       StateContract{"any", "", "historical", "last year", "fact"}},
      {"unresolved everything", StateContract::unresolved(), StateContract::unresolved()},
      {"span not in the question", {"agreed", "approved", "unspecified", "", "unspecified"}, std::nullopt},
      {"span over 240 bytes",
       {"agreed", std::string(241, 'a'), "unspecified", "", "unspecified"},
       std::nullopt},
      {"time span with unspecified", {"any", "", "unspecified", "last year", "unspecified"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_state_contract(c.candidate, question), c.expected) << c.name;
}

}  // namespace
}  // namespace corvalune::discover

namespace corvalune::discover {
namespace {

// One branch through the assembly, with its working contract and planner values.
struct Assembled {
  // planner_all is what the planner said about coverage, kept apart from the core contract's own
  // flag so that a test can make the two disagree.
  Assembled(std::string question, CoreContract core, std::vector<std::string> queries,
            bool planner_all = true)
      : branches(1), fixture(std::move(question), 1) {
    fixture.branches[0].queries = std::move(queries);
    fixture.work.cores[0] = std::move(core);
    // The planner's values are lists with one entry for each branch, here just the one.
    fixture.work.planner_recording = {false};
    fixture.work.planner_coverage_all = {planner_all};
  }
  // Kept apart from construction so that a test can first change switches, the question's period
  // or search anchors. Results are then read from the fixture's branch and from the run's
  // contracts.
  void assemble() { assemble_contracts(fixture.work); }
  const ResearchBranch& branch() const { return fixture.branches[0]; }
  const BranchContracts& contracts() const { return fixture.run.contracts; }
  std::vector<ResearchBranch> branches;
  WorkFixture fixture;
};

// Act and kind are given as words and parsed, and a missing kind stays unset. The template is a
// fixed neutral sentence, so a check can see whether the assembly replaced it or left it alone.
CoreContract core(std::string act, std::optional<std::string> kind, bool all,
                  std::optional<std::string> anchor = {}) {
  CoreContract c;
  c.claim_act = parse_claim_act(act);
  if (kind) c.answer_kind = parse_answer_kind(*kind);
  c.coverage_all = all;
  c.subject_anchor = std::move(anchor);
  c.claim_template = "[ANSWER] completes this";
  return c;
}

TEST(ContractAssembly, CoverageKindsTemplatesAndQueries) {
  {
    // The anchor has two blanks and capitals to show both treatments: the template gets "Atlas
    // Phone" with one blank, and the query gets "atlas phone" in lower case.
    Assembled a("What prices came up about Atlas?",
                core("overview_or_summary", "price", true, "Atlas  Phone"), {"pricing"});
    a.assemble();
    // An overview has no single price to give, so the kind is widened to "other" and the template
    // is rewritten to ask for one discussion point at a time.
    EXPECT_EQ(a.contracts().answer_kinds.at(0), "other");
    EXPECT_EQ(a.contracts().claim_templates.at(0),
              "[ANSWER] is one substantive discussion point about Atlas Phone");
    EXPECT_EQ(a.branch().queries, std::vector<std::string>{"pricing atlas phone"});
  }
  {
    Assembled a("What prices came up about Atlas?", core("overview_or_summary", "price", true), {"x"});
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_SUBJECT_FIXATION", "off");
    // The switches are read during assembly, so they must be replaced before it. With subject
    // fixation off the overview keeps its "price" kind.
    a.fixture.run.switches = Switches(environment);
    a.assemble();
    EXPECT_EQ(a.contracts().answer_kinds.at(0), "price");
  }
  {
    // Core and planner both ask for all and the kind is status, so the branch collects several
    // points and gets the matching template.
    Assembled status_all("What is the status of Atlas?", core("status_or_report", "status", true, "Atlas"),
                         {"atlas"});
    status_all.assemble();
    EXPECT_TRUE(status_all.branch().coverage_all);
    EXPECT_EQ(status_all.contracts().claim_templates.at(0),
              "[ANSWER] is one current status point about Atlas");
    // The same act asking for a date has one answer, so coverage falls to one although core and
    // planner both said all, and the template is left alone.
    Assembled status_date("When is Atlas ready?", core("status_or_report", "date", true, "Atlas"), {"atlas"});
    status_date.assemble();
    EXPECT_FALSE(status_date.branch().coverage_all);
    EXPECT_EQ(status_date.contracts().claim_templates.at(0), "[ANSWER] completes this");
  }
  {
    // The core asks for all and the planner for one; the cause question ends up with one.
    Assembled cause("Why did the launch slip?", core("cause_or_explanation", "cause", true), {"slip"}, false);
    cause.assemble();
    EXPECT_FALSE(cause.branch().coverage_all);
  }
  {
    // With the anchor atlas: pricing gains it, atlas pricing keeps it, and equal rewrites are stored once.
    Assembled a("What was the Atlas pricing?", core("quantity_or_attribute", "price", false, "atlas"),
                {"pricing", "atlas pricing", "pricing atlas"});
    a.assemble();
    // "pricing" becomes "pricing atlas", which equals the third query, so that is stored once.
    // "atlas pricing" has the same words in another order and counts as a different query.
    EXPECT_EQ(a.branch().queries, (std::vector<std::string>{"pricing atlas", "atlas pricing"}));
    // An anchor supplied by the contract binds as an identity; the inflected one derived in the
    // next test binds as a referent.
    EXPECT_EQ(a.contracts().subject_binding_modes.at(0), SubjectBindingMode::identity);
  }
  {
    // A decision of recording metadata is a passage answer; recording_people stays a recording answer.
    CoreContract decision = core("decision_or_agreement", "decision", true);
    decision.answer_from_recording = true;
    Assembled a("What did we agree with Acme?", decision, {"acme"});
    a.assemble();
    // The flag is cleared by the act: a decision is something said in a passage, even when the
    // contract asked for recording metadata.
    EXPECT_FALSE(a.branch().answer_from_recording);
    CoreContract people = core("recording_people", "person", true);
    people.answer_from_recording = true;
    Assembled b("Who attended the Acme call?", people, {"acme call attendees"});
    // A search anchor for branch 0 replaces its queries entirely, so "attendees", which describes
    // the answer and not the recording, is no longer searched. The anchor keeps its capitals.
    b.fixture.work.recording_search_anchors[0] = "Acme call";
    b.assemble();
    EXPECT_TRUE(b.branch().answer_from_recording);
    EXPECT_EQ(b.branch().queries, std::vector<std::string>{"Acme call"});
    EXPECT_EQ(b.branch().requirement,
              "the recording concerns the named subject; its named people supply the answer");
  }
}

TEST(ContractAssembly, DerivedAnchorsAndOwnTimeframes) {
  {
    // Both queries occur in the question: the later one of equal length wins.
    Assembled a("What did we discuss about spring menu and lentil soup?",
                core("overview_or_summary", "other", true), {"spring menu", "lentil soup"});
    a.assemble();
    EXPECT_EQ(a.contracts().subject_anchors.at(0), "lentil soup");
    // The anchor is marked as derived, because it came from the queries and not from the contract.
    // It occurs literally in the question, so it is not also marked as fixated.
    EXPECT_TRUE(a.contracts().derived_subject_branches.contains(0));
    EXPECT_FALSE(a.contracts().fixated_subject_branches.contains(0));
  }
  {
    // Only an inflected form occurs: a fixated referent with fixation on, nothing with it off.
    Assembled a("What did we say about the volunteering?", core("overview_or_summary", "other", true),
                {"volunteer"});
    a.assemble();
    EXPECT_EQ(a.contracts().subject_anchors.at(0), "volunteer");
    EXPECT_EQ(a.contracts().subject_binding_modes.at(0), SubjectBindingMode::referent);
    EXPECT_EQ(a.branch().queries, std::vector<std::string>{"volunteer"});  // a referent keeps its queries
    Assembled b("What did we say about the volunteering?", core("overview_or_summary", "other", true),
                {"volunteer"});
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_SUBJECT_FIXATION", "off");
    // Same question and query as above, so the switch alone explains why no anchor is derived.
    b.fixture.run.switches = Switches(environment);
    b.assemble();
    EXPECT_FALSE(b.contracts().subject_anchors.contains(0));
  }
  {
    // A derived anchor made only of the question's period is dropped.
    Assembled a("What was discussed last week?", core("overview_or_summary", "other", true), {"last week"});
    // The question's own period is supplied here together with its words. The words are what the
    // derived anchor is compared with, and the window is what the branch receives.
    a.fixture.work.question_timeframe = {true, BranchTimeframe::window(1, 2), "last week"};
    a.assemble();
    EXPECT_FALSE(a.contracts().subject_anchors.contains(0));
    EXPECT_EQ(a.contracts().branch_timeframes.at(0), BranchTimeframe::window(1, 2));
  }
  {
    // The pass switched off: the branch's own period, and its queries lose their time words.
    CoreContract own = core("decision_or_agreement", "decision", false);
    own.timeframe_text = "last_week";
    // The question's period is left unset in this block, so this window is the one that must reach
    // the contracts.
    own.timeframe = BranchTimeframe::window(10, 20);
    Assembled a("What budget did we set last week?", own, {"budget last week", "week"});
    a.assemble();
    EXPECT_EQ(a.contracts().branch_timeframes.at(0), BranchTimeframe::window(10, 20));
    // "budget last week" loses only "week", and the query "week" disappears because nothing is
    // left of it.
    EXPECT_EQ(a.branch().queries, std::vector<std::string>{"budget last"});
  }
}

}  // namespace
}  // namespace corvalune::discover
