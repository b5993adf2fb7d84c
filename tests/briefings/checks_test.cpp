// The briefing's model checks and the continuity judgement against the scripted stage model: the review
// budget's limits, the strict yes/no reading, invitation cleaning and which series the judgement accepts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "briefings/briefing_fixture.h"
#include "meeting_continuity/checks.h"
#include "meeting_continuity/judgement.h"
#include "meeting_continuity/texts.h"
#include "support/discover_kit.h"

namespace corvalune::testing {
namespace {

using namespace meeting_continuity;

// The caller picks the start time, so a test can place it in the past to use up the time limit
// without waiting. Each call builds a new budget whose pass count starts at zero, even when the
// model is shared.
std::shared_ptr<BriefingReviewBudget> budget_over(const std::shared_ptr<ScriptedStageModel>& model,
                                                  std::chrono::steady_clock::time_point started) {
  return std::make_shared<BriefingReviewBudget>(model, started, kBuiltInContextBudget);
}

TEST(BriefingChecks, BudgetAdmitsFortyEightRequestsWithinThreeMinutes) {
  // The manual clock stands still, so no time passes while the 48 requests run. The first refusal
  // below can then come only from the request count.
  base::ManualClock clock(1'000'000);
  base::ScopedClockOverride override(clock);
  auto model = std::make_shared<ScriptedStageModel>();
  model->reply("check", R"({"matches":true})");
  auto budget = budget_over(model, clock.monotonic_now());
  // The result converts to true when the check succeeded, whatever the flag's value, so this loop
  // asserts that each request was admitted. An ASSERT stops the test at the first refusal, because
  // the 49th call below depends on exactly 48 earlier ones.
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(check_briefing_flag(*budget, "check", "s", nlohmann::json::object()));
  EXPECT_EQ(check_briefing_flag(*budget, "check", "s", nlohmann::json::object()).error().text(),
            kReviewLimitText);
  // The 49th check did not reach the model: it still has 48 recorded requests.
  EXPECT_EQ(model->requests().size(), 48u);

  // Exactly 180 s after the start is still admitted; a nanosecond more is not.
  auto at_limit = budget_over(model, clock.monotonic_now() - std::chrono::seconds(180));
  // This budget has made no requests yet, so the 48 spent on the first one do not count here and
  // only its age of 180 s matters.
  EXPECT_TRUE(check_briefing_flag(*at_limit, "check", "s", nlohmann::json::object()));
  auto past = budget_over(model, clock.monotonic_now() - std::chrono::seconds(180) - std::chrono::nanoseconds(1));
  EXPECT_EQ(check_briefing_flag(*past, "check", "s", nlohmann::json::object()).error().text(),
            kReviewLimitText);
  EXPECT_EQ(past->passes(), 1u);  // a refusal for time still used its pass

  // A pre-check that refuses answers for itself and counts no pass.
  auto fresh = budget_over(model, clock.monotonic_now());
  const auto refused = fresh->complete_with_start_check(
      "check", {}, {}, [] { return std::optional(discover::StageOutcome::refused("not now")); });
  EXPECT_EQ(refused.text, "not now");
  EXPECT_EQ(fresh->passes(), 0u);
}

TEST(BriefingChecks, RepliesAreReadStrictly) {
  // An empty optional means the reply could not be read, which must stay distinct from a readable
  // false. Blank lines around the object and a one-element array are accepted; a trailing full
  // stop, prose, an extra key, a string or a number is not. A plain nlohmann parse folds a
  // repeated key into one, so the duplicate case has to be detected separately.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"\n\n{\"matches\":true}\n\n", true},
      {"[false]", false},
      {"{\"matches\":true}.", std::nullopt},
      {"Sure: {\"matches\":true}", std::nullopt},
      {"{\"matches\":true,\"why\":\"x\"}", std::nullopt},
      {"{\"matches\":\"true\"}", std::nullopt},
      {"{\"matches\":1}", std::nullopt},
      {"{\"matches\":true,\"matches\":true}", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(read_boolean_reply(reply, "matches"), expected) << reply;

  auto model = std::make_shared<ScriptedStageModel>();
  // Three ways to get no answer map to three texts: an unreadable reply gives the topic text, a
  // cancelled stage the cancelled text, and a failed stage passes its own message through
  // unchanged.
  model->reply("bad", "yes");
  model->add({.label = "gone", .outcome = discover::StageOutcome::cancelled()});
  model->add({.label = "slow", .outcome = discover::StageOutcome::failed("The on-device model did not answer in time.")});
  auto budget = budget_over(model, base::clock().monotonic_now());
  EXPECT_EQ(check_briefing_flag(*budget, "bad", "s", {}).error().text(), kTopicUncheckedText);
  EXPECT_EQ(check_briefing_flag(*budget, "gone", "s", {}).error().text(), kRunCancelledText);
  EXPECT_EQ(check_briefing_flag(*budget, "slow", "s", {}).error().text(),
            "The on-device model did not answer in time.");
  // The first recorded request is the one labelled "bad". Its settings are fixed before any reply
  // is read, so the unreadable answer does not matter here.
  const auto request = model->requests().front().request;
  // This 48 caps the reply's tokens and is separate from the limit of 48 requests in the test
  // above.
  EXPECT_EQ(request.max_tokens, 48u);
  EXPECT_FALSE(request.interactive);
  // The schema is compared as text. nlohmann objects dump their keys in alphabetical order, so the
  // expected string lists them that way. The name passed to the check appears both as the property
  // and as the required key.
  EXPECT_EQ(request.output_schema->dump(),
            R"({"additionalProperties":false,"properties":{"matches":{"type":"boolean"}},"required":["matches"],"type":"object"})");
}

TEST(BriefingChecks, InvitationCleaning) {
  // Of eight lines two survive. The heading marks and the carriage return go from the first; the
  // join line, the link, the meeting ID, the upper-case passcode, the dashes and the two-letter
  // line are dropped whole.
  EXPECT_EQ(clean_invitation_text("## Budget review\r\nJoin Zoom Meeting\nhttps://x.test/j/1\nMeeting ID: 1\n"
                                  "PASSCODE 22\n-----\nab\nReview the Q3 numbers\n"),
            "Budget review\nReview the Q3 numbers");
  const std::string long_text(2500, 'x');
  EXPECT_EQ(clean_invitation_text(long_text).size(), 2000u);
  std::string cyrillic;
  for (int i = 0; i < 2100; ++i) cyrillic += "ж";
  // The limit counts characters, not bytes. Each letter here takes two bytes in UTF-8, so the 2000
  // kept letters are 4000 bytes; a cut at 2000 bytes would leave 1000.
  EXPECT_EQ(base::scalar_count(clean_invitation_text(cyrillic)), 2000u);
}

// One earlier series per entry, members given as (id, title, participants); the meeting's roster is a, b.
struct JudgementCase {
  BriefingMeeting meeting = upcoming("up", "Orchid Sync", 10'000'000, {"a@x.io", "b@x.io"});
  // Groups are judged in the order series() added them. Adding ids in rising order also keeps them
  // newest first, since id 1 starts at 99 and id 2 at 98.
  std::vector<ContinuityGroup> groups;
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();

  // Builds a group with a single member by hand, without continuity_groups, so no roster matching
  // takes place here. The titles and participants given reach the judgement as they are.
  void series(std::int64_t id, std::string title, std::vector<std::string> participants) {
    BriefingCandidate member{.key = "s" + std::to_string(id),
                             .title = title,
                             .description = "Design follow-up",
                             .participants = std::move(participants),
                             .summary = "We talked about the design.",
                             .id = id,
                             .started_at = 100 - id};
    groups.push_back(ContinuityGroup{.session_ids = {id}, .title = title, .started_at = member.started_at, .members = {member}});
  }

  // Each call gets a new budget started now, so neither the time limit nor an earlier judgement's
  // passes can affect it. Replies must be scripted on the model before the call.
  Result<std::optional<ContinuityGroup>> judge(InvitationFlags flags) {
    auto budget = std::make_shared<BriefingReviewBudget>(model, base::clock().monotonic_now(), kBuiltInContextBudget);
    return find_continuation(*budget, JudgementInput{meeting, groups, "", flags, std::make_shared<std::atomic<bool>>(false)});
  }
};

// Title and roster both match, yet without a flag the judgement accepts nothing. The outer result
// is a success and the inner optional is empty: finding no continuation is an answer, not an
// error.
TEST(BriefingJudgement, NoFlagsNoRequests) {
  JudgementCase c;
  c.series(1, "Orchid Sync", {"a@x.io", "b@x.io"});
  auto found = c.judge({.upcoming_topic = false, .named_title = false});
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(c.model->requests().empty());
}

TEST(BriefingJudgement, HostIdentityNeedsOnlyThePurposeCheck) {
  JudgementCase c;
  // The title differs from "Orchid Sync" in case, in a doubled space and in a trailing space, and
  // still counts as the same. No topic reply is scripted because that question is not asked on
  // this path.
  c.series(1, "orchid  sync ", {"a@x.io", "b@x.io"});
  c.model->reply("continuity-purpose-1", R"({"conflict":false})");
  auto found = c.judge({.upcoming_topic = false, .named_title = true});
  ASSERT_TRUE(found && *found);
  ASSERT_EQ(c.model->labels(), std::vector<std::string>{"continuity-purpose-1"});
  const auto user = nlohmann::json::parse(c.model->requests()[0].request.user);
  // With equal titles the prompt leaves out the earlier title. The series reached by topic in the
  // next test does carry its title.
  EXPECT_FALSE(user["purpose_b"].contains("title"));

  // The same roster under another title is no continuation, and asks nothing.
  JudgementCase other;
  other.series(1, "Budget", {"a@x.io", "b@x.io"});
  auto none = other.judge({.upcoming_topic = false, .named_title = true});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(other.model->requests().empty());
}

// A conflict drops the first series at once, without a topic question, and the second is then
// tried. The series ids equal their positions here, so the numbers in the labels fit either
// reading.
TEST(BriefingJudgement, ConflictSkipsToTheNextSeriesWhoseTopicMatches) {
  JudgementCase c;
  c.series(1, "Hiring", {"a@x.io", "b@x.io"});
  c.series(2, "Design", {"a@x.io", "b@x.io"});
  c.model->reply("continuity-purpose-1", R"({"conflict":true})");
  c.model->reply("continuity-purpose-2", R"({"conflict":false})");
  c.model->reply("continuity-topic-2", R"({"matches":true})");
  auto found = c.judge({.upcoming_topic = true, .named_title = false});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->session_ids.front(), 2);
  // Comparing the whole list proves the order of the questions and also that no
  // "continuity-topic-1" was sent.
  EXPECT_EQ(c.model->labels(),
            (std::vector<std::string>{"continuity-purpose-1", "continuity-purpose-2", "continuity-topic-2"}));
  const auto purpose = nlohmann::json::parse(c.model->requests()[0].request.user);
  EXPECT_EQ(purpose["purpose_b"]["title"], "Hiring");
  // Nothing in the description or agenda: the meeting is compared by its title.
  EXPECT_EQ(purpose["purpose_a"], "Orchid Sync");
}

// The reply is valid JSON but holds "matches" where the purpose check expects "conflict". It must
// end in an error; reading it as "no conflict" would let a series through unchecked.
TEST(BriefingJudgement, AnUnreadableStageEndsTheJudgement) {
  JudgementCase c;
  c.series(1, "Design", {"a@x.io", "b@x.io"});
  c.model->reply("continuity-purpose-1", R"({"matches":false})");
  EXPECT_EQ(c.judge({.upcoming_topic = true, .named_title = true}).error().text(), kTopicUncheckedText);
}

}  // namespace
}  // namespace corvalune::testing
