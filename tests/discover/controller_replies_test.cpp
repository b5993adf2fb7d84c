// The controller stages' reply readers (forgiving about value types, strict about shape), the stage
// reply reading with its repairs, and the small word and id helpers the checks are built from.

#include "discover/controller/controller_replies.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/controller/controller_loop.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

// Fixes which odd values are read as empty and which make the whole read fail.
TEST(ControllerReplies, ControllerReaderCases) {
  struct Case {
    std::string name, json;
    std::optional<ControllerReply> expected;  // none: the read fails
  };
  // Expected from the first case: the one-element array gives the branch "B2" and the bare text
  // gives one anchor. The null action, the number as query, the two-element "missing" and the null
  // recordings leave their fields empty, and the unknown "other" is ignored.
  ControllerReply lenient;
  lenient.branch = "B2";
  lenient.anchors = {"Q3"};
  ControllerReply choices;
  choices.action = "clarify";
  // The second choice is written as an array, so its first value, ["R1"], is its recordings.
  choices.choices = {{}, {{"R1"}}};
  // Values in an array are taken by position: the action first, then the branch.
  ControllerReply short_array;
  short_array.action = "retrieve";
  short_array.branch = "B1";
  // A number is read as empty for the query but fails for the action. An array may be shorter than
  // the eight fields but not longer, so a ninth value fails. Text after the value fails here too;
  // only the stage reading further down looks for an object inside other text.
  const std::vector<Case> cases = {
      {"lenient values",
       R"({"action":null,"branch":["B2"],"query":7,"missing":["a","b"],"anchors":"Q3","recordings":null,"other":{"x":[1]}})",
       lenient},
      {"choices: null recordings is an empty group, an array is a group",
       R"({"action":"clarify","choices":[{"recordings":null,"label":"x"},[["R1"]]]})", choices},
      {"a short array leaves the rest empty", R"(["retrieve","B1"])", short_array},
      {"choices as text", R"({"choices":"R1"})", std::nullopt},
      {"a number as a choice", R"({"choices":[3]})", std::nullopt},
      {"a number in a choice's recordings", R"({"choices":[{"recordings":[1]}]})", std::nullopt},
      {"a number as the action", R"({"action":1})", std::nullopt},
      {"nine values", R"(["answer","","","","",[],[],[],"more"])", std::nullopt},
      {"text after the value", R"({"action":"answer"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_controller_reply(c.json);
    // A failed read has no value to compare, so the case ends here.
    if (!c.expected) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *c.expected);
  }
  auto duplicate = read_controller_reply(R"({"action":"answer","action":"abstain"})");
  ASSERT_FALSE(duplicate);
  // The column counts from 1 and points to the opening quote of the second name: the first pair
  // and its comma fill columns 1 to 19.
  EXPECT_EQ(duplicate.error().text(), "duplicate field `action` at line 1 column 20");
  // A name the reader cuts keeps its cut form; a value that is no JSON keeps the reader's sentence.
  const std::string long_name(70, 'n');
  auto cut = read_controller_reply("{\"" + long_name + "\":1,\"" + long_name + "\":2}");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "duplicate field `" + std::string(64, 'n') + "\u2026` at line 1 column 77");
  auto broken = read_controller_reply(R"({"action":)");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().text().starts_with("duplicate")) << broken.error();
}

TEST(ControllerReplies, RouteAndTargetReaders) {
  // The array form again goes by position: the terms, then the query, with the two lists after
  // them left empty.
  auto route = read_route_reply(R"([["budget"],"budget review"])");
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(*route, (ControllerRouteReply{{"budget"}, "budget review", {}, {}}));
  // A one-element array counts as its text, but with two elements there is no single text and the
  // query is empty. Neither makes the read fail.
  EXPECT_EQ(read_route_reply(R"({"query":["budget review"]})")->query, "budget review");
  EXPECT_EQ(read_route_reply(R"({"query":["a","b"]})")->query, "");
  EXPECT_TRUE(read_route_reply(R"({"query":1})")->query_terms.empty());
  // Null is refused for this list, although the controller reply takes null recordings as empty.
  // The next line fails because a fifth value has no field.
  EXPECT_FALSE(read_route_reply(R"({"query_terms":null})"));
  EXPECT_FALSE(read_route_reply(R"([[],"",[],[],"five"])"));

  // One decision is an array and one an object, and both forms may be mixed. The id stays "r2" as
  // written; matching it to a card is left to target choice.
  auto target = read_target_reply(
      R"({"decisions":[["r2","INSPECT","plausible"],{"id":"R3","action":"SKIP","relationship":"unrelated"}]})");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->decisions.size(), 2u);
  EXPECT_EQ(target->decisions[0].id, "r2");
  // Unknown fields are refused at the top level and inside a decision, whereas the controller
  // reply ignores them.
  EXPECT_FALSE(read_target_reply(R"({"decisions":[],"note":1})"));
  EXPECT_FALSE(read_target_reply(
      R"({"decisions":[{"id":"R1","action":"SKIP","relationship":"unrelated","why":"x"}]})"));
}

TEST(ControllerReplies, StageReadingRepairsWhatItCan) {
  // One text serves both results, so a case that should give an action also fails when the read
  // returns an error, and the other way round.
  struct Case {
    std::string name;
    StageOutcome outcome;
    std::string action_or_error;  // the reply's action, or the error
  };
  // The prefix tells the two kinds of failure apart: "controller model failure" when the call gave
  // no reply, and "unreadable controller JSON" when it gave one without a usable object. An array
  // cut off in the middle is closed, so the action before it survives.
  const std::vector<Case> cases = {
      {"a code fence", StageOutcome::reply("```json\n{\"action\":\"answer\"}\n```"), "answer"},
      {"two objects: the first", StageOutcome::reply(R"({"action":"abstain"} {"action":"answer"})"),
       "abstain"},
      {"cut off inside an array", StageOutcome::reply(R"({"action":"retrieve","anchors":["bud)"), "retrieve"},
      {"escaped as a string", StageOutcome::reply(R"({\"action\":\"clarify\"})"), "clarify"},
      {"prose", StageOutcome::reply("I would answer now."),
       "unreadable controller JSON: no JSON object in reply"},
      {"a failed call", StageOutcome::failed("model gone"), "controller model failure: model gone"},
      {"a refusal", StageOutcome::refused("budget spent"), "controller model failure: budget spent"},
      {"a cancelled call", StageOutcome::cancelled(),
       "controller model failure: The Discover run was cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_controller_stage_reply(c.outcome);
    EXPECT_EQ(read ? read->action : read.error().text(), c.action_or_error);
  }
  // Checked apart from the table because the reader's wording is not fixed here, only the prefix
  // and the presence of a position.
  auto broken = read_controller_stage_reply(StageOutcome::reply(R"({"action": retrieve})"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("unreadable controller JSON: ")) << broken.error();
  EXPECT_NE(broken.error().text().find(" at line 1 column "), std::string::npos) << broken.error();
}

TEST(ControllerReplies, Helpers) {
  // Branch ids count from 1 and indexes from 0, so B2 gives 1. Outer spaces, a plus sign and a
  // lower-case b are accepted.
  EXPECT_EQ(parse_branch_id(" B+2 "), 1u);
  EXPECT_EQ(parse_branch_id("b2"), 1u);
  // B0 has no index below it, and the last number is 2 to the power of 64, one more than 64
  // unsigned bits hold; it must fail and not wrap round to a real branch.
  for (std::string_view bad : {"B", "B0", "B-1", "2", "B2x", "B+", "B18446744073709551616"})
    EXPECT_FALSE(parse_branch_id(bad)) << bad;
  // A plural in the text matches the longer anchor, but "plan" does not match "plans", and an
  // empty anchor matches nothing.
  EXPECT_TRUE(matches_anchor_with_endings("quarterly budgets", "quarterly budget"));
  EXPECT_FALSE(matches_anchor_with_endings("plans", "plan"));
  EXPECT_FALSE(matches_anchor_with_endings("budget", ""));
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  // Times before the epoch round down to the earlier day, not towards zero.
  EXPECT_EQ(utc_date_text(-1), "1969-12-31");
  // An empty list is contained in any set, even an empty one.
  EXPECT_TRUE(all_recordings_in(std::vector<std::int64_t>{}, {}));
  EXPECT_FALSE(all_recordings_in(std::vector<std::int64_t>{1}, {}));
  EXPECT_TRUE(all_recordings_in(std::vector<std::int64_t>{1, 2}, {1, 2, 3}));
  // Both uses of "acme" are in the second list, which leaves "budget" as the one word counted.
  EXPECT_EQ(count_words_outside(std::vector<std::string>{"acme", "budget", "acme"},
                                std::vector<std::string>{"acme"}),
            1u);
  // Runs of spaces and line breaks become one space, and the ends are trimmed.
  EXPECT_EQ(missing_fact_text("  the \n budget "), "the budget");
  // Of 170 characters the first 160 are kept, with the ellipsis added after them.
  EXPECT_EQ(missing_fact_text(std::string(170, 'x')), std::string(160, 'x') + "\u2026");
}

}  // namespace
}  // namespace corvalune::discover
