// Route repair and target choice with the scripted model: when each applies, the replacement route it
// builds, the batch rules of target choice and the branch's unread recordings it leaves behind.

#include "discover/controller/controller_route.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::ScriptedStageModel;

// A run with one list branch that has already had one round and one query. It has no history
// behind it; the cards are made up and only the model is scripted.
struct RouteFixture {
  RouteFixture() {
    run.question = "Which objections did the suppliers raise?";
    model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    ResearchBranch branch;
    // The requirement is left empty on purpose: the repair test expects the label to take its
    // place in the route's missing text.
    branch.label = "supplier objections";
    branch.coverage_all = true;
    branch.rounds = 1;
    branch.queries = {"supplier objection"};
    run.branches.push_back(branch);
  }
  // Ids and session ids run in step: R1 is 100, R2 is 101 and R6 is 105. The start time is left at
  // its default, which is why the request shows 1970-01-01.
  std::vector<ControllerCard> cards(std::size_t count) {
    std::vector<ControllerCard> out(count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i].id = "R" + std::to_string(i + 1);
      out[i].title = "Meeting " + std::to_string(i + 1);
      out[i].session_id = static_cast<std::int64_t>(100 + i);
    }
    return out;
  }
  // A retrieval the host has refused, as the input for a repair. The branch is blank unless given,
  // which a run with one branch can still resolve to B1.
  ControllerReply rejected(std::string branch = "") {
    ControllerReply reply;
    reply.action = "retrieve";
    reply.branch = std::move(branch);
    reply.query = "all the supplier objections about prices";
    return reply;
  }
  RunContext run;
  std::shared_ptr<ScriptedStageModel> model;
};

TEST(ControllerRoute, RepairBuildsOneToThreeLiteralTerms) {
  struct Case {
    std::string name, reply;
    std::optional<std::string> query;  // none: no route
    std::vector<std::string> anchors = {};
  };
  // In the first case the terms are trimmed and joined to "Q3 budget". The anchor "Q3" stays
  // because the new query contains it, and "price" is dropped because it does not. When no terms
  // are given, the words of the query are used, with the extra spaces removed.
  const std::vector<Case> cases = {
      {"terms", R"({"query_terms":["Q3"," budget "],"anchors":["Q3","price"]})", "Q3 budget", {"Q3"}},
      {"a term with a space", R"({"query_terms":["Q3 budget"]})", std::nullopt},
      {"four terms", R"({"query_terms":["a1","b2","c3","d4"]})", std::nullopt},
      {"punctuation only", R"({"query_terms":["--"]})", std::nullopt},
      {"the query's words when no terms", R"({"query":"hiring    plan"})", "hiring plan"},
      {"unreadable", "no idea", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture f;
    f.model->reply("controller-route", c.reply);
    auto route = repair_controller_route(f.run, f.rejected(), f.cards(2), {}, "too many words");
    // Both sides must agree on whether there is a route before the fields are read; the next line
    // then leaves the cases that expect none.
    ASSERT_EQ(route.has_value(), c.query.has_value());
    if (!route) continue;
    EXPECT_EQ(route->query, *c.query);
    EXPECT_EQ(route->anchors, c.anchors);
    EXPECT_EQ(route->branch, "B1");
    EXPECT_EQ(route->missing, "supplier objections");  // no requirement: the label
  }
  // A blank branch in a run of two branches cannot be repaired, and no model is asked.
  RouteFixture two;
  two.run.branches.push_back(two.run.branches.front());
  EXPECT_FALSE(repair_controller_route(two.run, two.rejected(), two.cards(1), {}, "x"));
  EXPECT_TRUE(two.model->requests().empty());
  // The request shows the rejection and the cards.
  RouteFixture shown;
  shown.model->reply("controller-route", R"({"query_terms":["prices"]})");
  // The extra spaces in the rejection are there to show that it is put on the request's line with
  // single spaces.
  ASSERT_TRUE(repair_controller_route(shown.run, shown.rejected("B1"), shown.cards(1), {}, "too   many"));
  const auto user = shown.model->requests().at(0).request.user;
  EXPECT_NE(user.find("Host rejection: too many\nAttempted queries: supplier objection\n"), std::string::npos)
      << user;
  EXPECT_NE(user.find("R1 | Meeting 1 | 1970-01-01 | already supplies accepted evidence=no\n"),
            std::string::npos);
}

// Writes a target reply with one decision for each id. Only the first can be INSPECT, and any
// other first_action gives SKIP, so the cases with an unusual action or relationship write their
// JSON by hand.
std::string decisions(std::vector<std::string> ids, std::string_view first_action = "SKIP") {
  std::string out = R"({"decisions":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool inspect = i == 0 && first_action == "INSPECT";
    out += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","action":")" +
           (inspect ? "INSPECT" : "SKIP") + R"(","relationship":")" + (inspect ? "plausible" : "unrelated") +
           R"("})";
  }
  return out + "]}";
}

TEST(ControllerRoute, TargetChoiceJudgesBatchesOfFive) {
  {
    // An INSPECT in the first batch ends the choice; the branch's entry is removed (not every batch judged).
    RouteFixture f;
    // An entry from before the call, so that its removal can be seen.
    f.run.controller.unchecked_recordings[0] = {1};
    // Twelve cards make batches of 5, 5 and 2. The INSPECT in the first ends the choice after one
    // request, and the lower-case r1 still finds R1, session 100.
    f.model->reply("controller-target", decisions({"r1", "R2", "R3", "R4", "R5"}, "INSPECT"));
    auto chosen = choose_controller_target(f.run, 0, "objection", std::nullopt, f.cards(12));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::vector<std::int64_t>{100});
    EXPECT_EQ(f.model->requests().size(), 1u);
    EXPECT_FALSE(f.run.controller.unchecked_recordings.contains(0));
  }
  {
    // Every batch judged, one INSPECT in the last: it is the one recording still to read.
    RouteFixture f;
    // Seven cards make batches of 5 and 2, and each reply must name the ids of its own batch. R6
    // is the sixth card, so its session is 100 + 5 = 105.
    f.model->reply("controller-target", decisions({"R1", "R2", "R3", "R4", "R5"}), 1);
    f.model->reply("controller-target", decisions({"R6", "R7"}, "INSPECT"), 1);
    auto chosen = choose_controller_target(f.run, 0, "objection", std::string("price"), f.cards(7));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::vector<std::int64_t>{105});
    EXPECT_EQ(f.run.controller.unchecked_recordings.at(0), std::set<std::int64_t>{105});
  }
  {
    // Cards already searched or already supplying evidence are never offered.
    RouteFixture f;
    // Both cards have been searched, so no batch is left. The result is an empty list, which is
    // not the same as no result: the choice applied but had nothing to offer.
    f.run.controller.searched_recordings = {100, 101};
    auto chosen = choose_controller_target(f.run, 0, "objection", std::nullopt, f.cards(2));
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->empty());
    EXPECT_TRUE(f.model->requests().empty());
  }
  // Each reply breaks one rule for a batch of five: one decision for each card, no id twice, no id
  // from outside the batch, only known actions, and no INSPECT for a recording called unrelated.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"four decisions for five cards", decisions({"R1", "R2", "R3", "R4"})},
      {"a repeated id", decisions({"R1", "R1", "R3", "R4", "R5"})},
      {"an id of another batch", decisions({"R1", "R2", "R3", "R4", "R6"})},
      {"another action",
       R"({"decisions":[{"id":"R1","action":"READ","relationship":"plausible"},["R2","SKIP","unrelated"],["R3","SKIP","unrelated"],["R4","SKIP","unrelated"],["R5","SKIP","unrelated"]]})"},
      {"INSPECT as unrelated",
       R"({"decisions":[{"id":"R1","action":"INSPECT","relationship":"unrelated"},["R2","SKIP","unrelated"],["R3","SKIP","unrelated"],["R4","SKIP","unrelated"],["R5","SKIP","unrelated"]]})"},
  };
  for (const auto& [name, reply] : broken) {
    SCOPED_TRACE(name);
    RouteFixture f;
    // The earlier entry must survive a refused reply. A bad batch gives no result and leaves the
    // branch's unread recordings as they were.
    f.run.controller.unchecked_recordings[0] = {7};
    f.model->reply("controller-target", reply);
    EXPECT_FALSE(choose_controller_target(f.run, 0, "objection", std::nullopt, f.cards(5)));
    EXPECT_EQ(f.run.controller.unchecked_recordings.at(0), std::set<std::int64_t>{7});
  }
  // A one-answer branch is not a list branch: nothing applies.
  RouteFixture one;
  // The same branch with only this flag changed, so the missing result comes from the kind of
  // branch and not from the cards.
  one.run.branches[0].coverage_all = false;
  EXPECT_FALSE(choose_controller_target(one.run, 0, "objection", std::nullopt, one.cards(3)));
}

}  // namespace
}  // namespace corvalune::discover
