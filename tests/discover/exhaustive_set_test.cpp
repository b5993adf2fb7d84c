// Set composition and single-span sufficiency over the kit's hiring meeting ("Let's take on two of them,
// Ana and Malik."), with the scripted stage model: one case table of reader pairs for the composition
// (roster and member checks, the spoken count both readers must find, a set larger than its spoken
// count, failed readers), and one of verdict pairs for the sufficiency check.

#include "discover/exhaustive/exhaustive_set.h"

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// Feeds canned model replies to compose_exhaustive_set and check_single_span_sufficiency and
// compares what they conclude from each pair. The fixture builds a run whose question, single
// branch and evidence entry E1 describe the hiring meeting, and its three candidates point at that
// entry. set_reply produces the JSON a reader would return, the tests queue it under the reader's
// stage label, and a label left without a reply stands for a failed call. In the two case tables a
// new fixture is built per case, so queued replies and recorded labels cannot leak from one pair
// into the next.
struct SetFixture {
  SetFixture() {
    testing::attach(run, model);
    run.question = "Who did we take on for the weekend shifts?";
    ResearchBranch branch;
    branch.label = "People we took on";
    branch.coverage_all = true;
    run.branches.push_back(branch);
    auto passage = history.passage("hiring");
    run.note_passage_recording("E1", passage);
    // The evidence is stored under the same id that the candidates carry, so E1 has to be in the
    // run before either function is called.
    run.evidence.restore(EvidenceEntry{"E1", passage});
  }
  DiscoverHistory history;
  // The run is created from history, so history must stay declared above it. The constructor body
  // starts after the last member is initialised, which is why it can already attach model.
  RunContext run = history.new_run("Who did we take on for the weekend shifts?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  // Replies name these candidates C1, C2 and C3 in this order, while decisions hold zero-based
  // positions: keeping C3 alone gives {2}.
  const std::vector<ExhaustiveCandidate> candidates = {
      {"E1", "Ana", ""}, {"E1", "Malik", ""}, {"E1", "Ana starts on Saturday", ""}};
};

// The reviewed and members arguments are pasted in as raw JSON, so callers pass the array text
// itself. The quote is not escaped either and must hold no quotation mark or backslash. The
// defaults, 0 and an empty quote, stand for a reader that found no spoken count.
std::string set_reply(std::string reviewed, std::string members, int count = 0, std::string quote = "") {
  return R"({"reviewed":)" + reviewed + R"(,"members":)" + members + R"(,"announced_count":)" +
         std::to_string(count) + R"(,"count_quote":")" + quote + R"(","reason":"r"})";
}

TEST(ExhaustiveSetComposition, CombinesTwoIndependentReaders) {
  const std::string all = R"(["C1","C2","C3"])";
  struct Case {
    std::string name;
    std::optional<std::string> proposal, challenge;  // none: the call fails
    // An empty value means the set stayed undecided. That differs from a decision listing all
    // three positions with both flags false, where the readers were understood but nothing could
    // be ruled out.
    std::optional<ExhaustiveSetDecision> decision;
    bool overfull = false;
  };
  // In the first case the readers share C1 and C2 and both report 2, with quotes that differ only
  // in spacing and case, so {0, 1} is settled with both flags true. A quote absent from the
  // dialogue, or a count of 4 for three candidates, is treated as no count. Without a count,
  // agreeing on just C1 and C2 still keeps all three positions, and only keeping everything sets
  // the first flag.
  const std::vector<Case> cases = {
      {"count_agreed_keeps_the_common_members",
       set_reply(all, all, 2, "two of them"), set_reply(all, R"(["C1","C2"])", 2, "Two  of THEM"),
       ExhaustiveSetDecision{{0, 1}, true, true}},
      {"fewer_common_members_than_the_count", set_reply(all, all, 2, "two of them"),
       set_reply(all, R"(["C3"])", 2, "two of them"), ExhaustiveSetDecision{{2}, false, false}},
      // Both agree on two but keep three: the set is not decided (not decided as empty).
      {"more_common_members_than_the_count", set_reply(all, all, 2, "two of them"),
       set_reply(all, all, 2, "two of them"), std::nullopt, true},
      {"count_quote_not_in_the_dialogue", set_reply(all, R"(["C1"])", 2, "three of them"),
       set_reply(all, R"(["C1"])", 2, "three of them"), ExhaustiveSetDecision{{0, 1, 2}, false, false}},
      {"count_beyond_the_candidates", set_reply(all, all, 4, "two of them"), set_reply(all, all, 4, "two of them"),
       ExhaustiveSetDecision{{0, 1, 2}, true, false}},
      {"both_keep_everything_without_a_count", set_reply(all, all), set_reply(all, all),
       ExhaustiveSetDecision{{0, 1, 2}, true, false}},
      {"ids_match_trimmed_in_any_case", set_reply(all, R"(["c2 ","C1"])"), set_reply(all, R"(["C1","C2"])"),
       ExhaustiveSetDecision{{0, 1, 2}, false, false}},
      {"partial_roster_is_read_but_not_agreed", set_reply(R"(["C1","C3"])", R"(["C1","C3"])"),
       set_reply(all, R"(["C1","C3"])"), ExhaustiveSetDecision{{0, 1, 2}, false, false}},
      {"reviewed_out_of_order", set_reply(R"(["C2","C1","C3"])", all), set_reply(all, all), std::nullopt},
      {"member_twice", set_reply(all, R"(["C1","C1"])"), set_reply(all, all), std::nullopt},
      {"member_beyond_the_roster", set_reply(all, R"(["C9"])"), set_reply(all, all), std::nullopt},
      {"member_not_reviewed", set_reply(R"(["C1"])", R"(["C2"])"), set_reply(all, all), std::nullopt},
      {"empty_reviewed", set_reply("[]", "[]"), set_reply(all, all), std::nullopt},
      {"proposal_fails", std::nullopt, set_reply(all, all), std::nullopt},
      {"cut_off_inside_members_is_repaired", R"({"reviewed":["C1","C2","C3"],"members":["C1","C2")",
       set_reply(all, R"(["C1","C2"])"), ExhaustiveSetDecision{{0, 1, 2}, false, false}},
      {"quotes_escaped_once_too_often", R"({\"reviewed\":[\"C1\",\"C2\",\"C3\"],\"members\":[\"C1\",\"C2\",\"C3\"]})",
       set_reply(all, all), ExhaustiveSetDecision{{0, 1, 2}, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFixture f;
    if (c.proposal) f.model->reply("verify-exhaustive-set", *c.proposal);
    if (c.challenge) f.model->reply("verify-exhaustive-set-confirm", *c.challenge);
    auto composed = compose_exhaustive_set(f.run, f.candidates, "A person we took on", "",
                                           "We took on [ANSWER].");
    // A failed or malformed reader is not an error of the call: it returns normally and leaves the
    // decision empty.
    ASSERT_TRUE(composed) << composed.error();
    EXPECT_EQ(composed->decision, c.decision);
    EXPECT_EQ(composed->overfull, c.overfull);
    // Always both readers, the challenge never shown the proposal.
    EXPECT_EQ(f.model->labels(), (std::vector<std::string>{"verify-exhaustive-set", "verify-exhaustive-set-confirm"}));
  }
}

TEST(ExhaustiveSetComposition, TheMessageShowsRosterCandidatesAndDialogue) {
  SetFixture f;
  // The member lists are empty because this test looks at the messages sent and not at the
  // decision.
  f.model->reply("verify-exhaustive-set", set_reply(R"(["C1","C2","C3"])", "[]"));
  f.model->reply("verify-exhaustive-set-confirm", set_reply(R"(["C1","C2","C3"])", "[]"));
  ASSERT_TRUE(compose_exhaustive_set(f.run, f.candidates, "A person we took on", "Requested action hint: x\n",
                                     "We took on [ANSWER]."));
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both readers get the same user text, so nothing the first one answered can reach the second
  // through it.
  EXPECT_EQ(requests[0].request.user, requests[1].request.user);
  const std::string user = requests[0].request.user;
  EXPECT_TRUE(user.starts_with("Whole question (subject and actor orientation; sibling facets do not count for this "
                               "branch): Who did we take on for the weekend shifts?\nFixed branch requirement: "
                               "A person we took on\nFrozen question-only claim template: We took on [ANSWER].\n"))
      << user;
  EXPECT_NE(user.find("Required reviewed roster: [\"C1\",\"C2\",\"C3\"]\n"), std::string::npos) << user;
  EXPECT_NE(user.find("Requested action hint: x\nRequired reviewed roster"), std::string::npos);
  // The expected text starts in the middle of an object and relies on indented JSON with its keys
  // in alphabetical order.
  EXPECT_NE(user.find("    \"evidence\": \"E1\",\n    \"id\": \"C2\",\n    \"quote\": \"Malik\""), std::string::npos)
      << user;
  EXPECT_NE(user.find("Let's take on two of them, Ana and Malik."), std::string::npos);
}

TEST(ExhaustiveSufficiency, CombinesTwoVerdictsConservatively) {
  struct Case {
    std::optional<std::string> first, second;
    Sufficiency expected;
  };
  const auto verdict = [](std::string word) { return R"({"decision":")" + word + R"(","reason":"r"})"; };
  // The result is complete only when both readers say so; a single MEMBER or NOT_MEMBER pulls it
  // down. Case and outer spaces are ignored, but the word must otherwise match: a space for the
  // underscore or a final full stop makes the pair unavailable, as a failed call does.
  const std::vector<Case> cases = {
      {verdict(" complete "), verdict("COMPLETE"), Sufficiency::complete},
      {verdict("COMPLETE"), verdict("MEMBER"), Sufficiency::member},
      {verdict("MEMBER"), verdict("COMPLETE"), Sufficiency::member},
      {verdict("COMPLETE"), verdict("NOT_MEMBER"), Sufficiency::not_member},
      {std::nullopt, verdict("COMPLETE"), Sufficiency::unavailable},
      {verdict("NOT MEMBER"), verdict("COMPLETE"), Sufficiency::unavailable},
      {verdict("COMPLETE."), verdict("COMPLETE"), Sufficiency::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.value_or("(failed)") + " / " + c.second.value_or("(failed)"));
    SetFixture f;
    if (c.first) f.model->reply("verify-single-exhaustive-sufficiency", *c.first);
    if (c.second) f.model->reply("verify-single-exhaustive-sufficiency-confirm", *c.second);
    auto verdict_read = check_single_span_sufficiency(f.run, {"E1", "  Ana and Malik ", ""}, "A person", "",
                                                      "We took on [ANSWER].");
    ASSERT_TRUE(verdict_read) << verdict_read.error();
    EXPECT_EQ(*verdict_read, c.expected);
    // The second reader is asked even when the first one failed, so two labels are expected in
    // each case.
    EXPECT_EQ(f.model->labels().size(), 2u);
  }
}

}  // namespace
}  // namespace corvalune::discover
