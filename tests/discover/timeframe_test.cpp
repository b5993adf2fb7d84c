// The question's period: the resolver's calendar (week starts, month and year ends, leap days, a run
// clock just after a daylight-saving change, dates whose local day differs from the UTC day), the checks
// of the pass's reply, the month guard, and a branch's window at retrieval.

#include "discover/planning/timeframe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "discover/words/planning_texts.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::ScriptedStageModel;

// Shorthand for the tables. Bounds are UTC seconds, the start included and the end not, so one day
// is W(1741737600, 1741824000), exactly 86400 apart.
BranchTimeframe W(std::int64_t from, std::int64_t to) {
  return BranchTimeframe::window(from, to);
}

// Runs: A 2025-03-12 12:00 UTC (a Wednesday); B 00:30 on 31 March 2025 at +02:00, the first night after
// the European change to summer time, so the fixed offset reaches back over the change; C 22:00 on
// 28 February 2025 at -05:00, already 1 March in UTC; D the leap day 2024 at -05:00; E 00:15 on
// 1 January 2025 at +09:00, still 2024 in UTC; F, G, H plain UTC days; I 2 November 2025 at -05:00, the
// day the US leaves summer time.
TEST(QuestionTimeframe, ResolverCalendar) {
  // The offset is in seconds east of UTC. It is added to find the local day and taken off again
  // for the bounds. For "today" in run B, 1743373800 + 7200 is 1743381000, whose day starts at
  // 1743379200; less 7200 that gives 1743372000.
  struct Case {
    std::string_view value;
    std::int64_t now;
    std::int32_t offset;
    BranchTimeframe expected;
  };
  // Weeks run from Monday, so run I, a Sunday, still belongs to the week begun on 27 October. One
  // fixed offset serves both bounds, which keeps that week at exactly 604800 seconds. A month
  // without a year is the latest one already begun: "In December" asked in March 2025 is December
  // 2024, "march" is the current month to its end, and "since march" asked in February 2025 starts
  // in March 2024. The last day of a written range is included, so a range ending on 2025-03-09
  // stops at midnight of the 10th.
  const Case cases[] = {
      {"today", 1741780800, 0, W(1741737600, 1741824000)},                   // A
      {"yesterday", 1741780800, 0, W(1741651200, 1741737600)},               // A
      {"this_week", 1741780800, 0, W(1741564800, 1742169600)},               // A
      {"Last Week", 1741780800, 0, W(1740960000, 1741564800)},               // A
      {"this_month", 1741780800, 0, W(1740787200, 1743465600)},              // A
      {"last_month", 1741780800, 0, W(1738368000, 1740787200)},              // A
      {"this_quarter", 1741780800, 0, W(1735689600, 1743465600)},            // A
      {"this_year", 1741780800, 0, W(1735689600, 1767225600)},               // A
      {"last_year", 1741780800, 0, W(1704067200, 1735689600)},               // A
      {"2025-03-03", 1741780800, 0, W(1740960000, 1741046400)},              // A
      {"2025-03-03..2025-03-09", 1741780800, 0, W(1740960000, 1741564800)},  // A
      {"2025-03-03..2025-03-03", 1741780800, 0, W(1740960000, 1741046400)},  // A
      {"2025-02", 1741780800, 0, W(1738368000, 1740787200)},                 // A
      {"since 2025-03-10", 1741780800, 0, W(1741564800, kOpenEnd)},          // A
      {"In December", 1741780800, 0, W(1733011200, 1735689600)},             // A
      {"march", 1741780800, 0, W(1740787200, 1743465600)},                   // A
      {"today", 1743373800, 7200, W(1743372000, 1743458400)},                // B
      {"yesterday", 1743373800, 7200, W(1743285600, 1743372000)},            // B
      {"this_week", 1743373800, 7200, W(1743372000, 1743976800)},            // B
      {"last_week", 1743373800, 7200, W(1742767200, 1743372000)},            // B
      {"last_month", 1743373800, 7200, W(1738360800, 1740780000)},           // B
      {"today", 1740798000, -18000, W(1740718800, 1740805200)},              // C
      {"this_month", 1740798000, -18000, W(1738386000, 1740805200)},         // C
      {"last_month", 1740798000, -18000, W(1735707600, 1738386000)},         // C
      {"today", 1709258400, -18000, W(1709182800, 1709269200)},              // D
      {"this_week", 1709258400, -18000, W(1708923600, 1709528400)},          // D
      {"yesterday", 1735658100, 32400, W(1735570800, 1735657200)},           // E
      {"last_quarter", 1735658100, 32400, W(1727708400, 1735657200)},        // E
      {"december", 1735658100, 32400, W(1732978800, 1735657200)},            // E
      {"last_month", 1735658100, 32400, W(1732978800, 1735657200)},          // E
      {"last_quarter", 1739178000, 0, W(1727740800, 1735689600)},            // F
      {"since march", 1739178000, 0, W(1709251200, kOpenEnd)},               // F
      {"last_quarter", 1746867600, 0, W(1735689600, 1743465600)},            // G
      {"since_march", 1744707600, 0, W(1740787200, kOpenEnd)},               // H
      {"last_week", 1762095600, -18000, W(1760936400, 1761541200)},          // I
      {"this_week", 1762095600, -18000, W(1761541200, 1762146000)},          // I
      {"recent", 1741780800, 0, BranchTimeframe::recent()},
      {" lately ", 1741780800, 0, BranchTimeframe::recent()},
      {"none", 1741780800, 0, BranchTimeframe::any()},
      {"", 1741780800, 0, BranchTimeframe::any()},
      {"2025-02-30", 1741780800, 0, BranchTimeframe::any()},
      {"2025-03-09..2025-03-03", 1741780800, 0, BranchTimeframe::any()},
      {"2025-13", 1741780800, 0, BranchTimeframe::any()},
      {"since recent", 1741780800, 0, BranchTimeframe::any()},
      {"fortnight", 1741780800, 0, BranchTimeframe::any()},
  };
  // The rows at the end of the table hold values that give no period: an impossible date, month
  // 13, a range written backwards, an unknown word. They resolve to any(), no limit, and not to an
  // error, so a caller that must tell a bad value from "none" has to check it separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.now) + std::to_string(c.offset));
    EXPECT_EQ(resolve_timeframe(c.value, c.now, c.offset), c.expected)
        << timeframe_debug_text(resolve_timeframe(c.value, c.now, c.offset));
  }
}

TEST(QuestionTimeframe, ReplyChecks) {
  constexpr std::int64_t kNow = 1741780800;  // 2025-03-12
  // An empty accepted means the reply was rejected, and then reason says why. It differs from
  // any(), which is an accepted reply that sets no limit and has no reason.
  struct Case {
    std::string_view question, span, kind, value;
    std::optional<BranchTimeframe> accepted;
    std::string_view reason = {};
  };
  // A span must be copied from the question, though a doubled blank is forgiven. The value is held
  // to a stricter form than the resolver's: "last week" is refused where "last_week" passes, and a
  // range needs two dots. A full date needs its year in the question, so "05-02" cannot become
  // 2023-05-02, and the digits 2024 inside 20245 do not count. A month name after "since" needs no
  // year. For kind none the value is not looked at, as "x" shows.
  const Case cases[] = {
      {"What did we decide last week?", "", " None ", "x", BranchTimeframe::any()},
      {"What happened on 2024-05-02?", "2024-05-02", "DATE", " 2024-05-02 ", W(1714608000, 1714694400)},
      {"What happened on 05-02?", "05-02", "date", "2023-05-02", std::nullopt, kDateYear},
      {"Ticket 20245 from 05-02?", "05-02", "date", "2024-05-02", std::nullopt, kDateYear},
      {"What did we say from 2025-03-03 to 2025-03-09?", "2025-03-03 to 2025-03-09", "range",
       "2025-03-03-2025-03-09", std::nullopt, kRangeNotValue},
      {"What did we say from 2025-03-09 to 2025-03-03?", "2025-03-09 to 2025-03-03", "range",
       "2025-03-09..2025-03-03", std::nullopt, kNoPeriod},
      {"What did we decide last week?", "last week", "relative", "last week", std::nullopt, kRelativeNotWord},
      {"What did we decide last week?", "last  week", "relative", "last_week", W(1740960000, 1741564800)},
      {"What did we decide last week?", "the week before", "relative", "last_week", std::nullopt,
       kSpanNotCopied},
      {"What was planned in Decembr?", "in Decembr", "month", "decembr", std::nullopt, kMonthNotName},
      {"What changed since March?", "since March", "since", "march", W(1740787200, kOpenEnd)},
      {"What changed since 03-10?", "since 03-10", "since", "2025-03-10", std::nullopt, kSinceYear},
      {"What changed lately?", "lately", "recent", "", BranchTimeframe::recent()},
      {"What changed lately?", "lately", "often", "", std::nullopt, kKindNotListed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.question) + " / " + std::string(c.kind) + " " + std::string(c.value));
    auto verdict = check_timeframe_reply(c.question, c.span, c.kind, c.value, kNow, 0);
    // Both halves are compared, so a row fails if the right reply is rejected for the wrong
    // reason. The reversed range shows the difference: its form and years pass, and it is refused
    // only because it resolves to no period.
    EXPECT_EQ(verdict.timeframe, c.accepted);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(QuestionTimeframe, NamedMonthsAndStatedYears) {
  struct Case {
    std::string_view question;
    std::optional<unsigned> month;
  };
  // Case decides for words that have another use: "May" is month 5, "may" as a verb is none. Short
  // forms count with or without a full stop, and Russian months are found in their inflected
  // forms; the capitalised "Мая" gives none.
  const Case cases[] = {{"What was decided in May?", 5u},
                        {"What we may decide next?", std::nullopt},
                        {"Budget for Sept please", 9u},
                        {"Что решили в мае?", 5u},
                        {"Что решили в декабре?", 12u},
                        {"Мая нет", std::nullopt},
                        {"What did Priya say in Jan. about soup?", 1u},
                        {"nothing timed", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(question_names_month(c.question), c.month) << c.question;
  // The year of the value must stand in the question as a number of its own; 20245 contains 2024
  // but does not state it.
  EXPECT_TRUE(question_states_year("on 2024-05-02", "2024-05-02"));
  EXPECT_FALSE(question_states_year("code 20245", "2024-05-02"));
  EXPECT_FALSE(question_states_year("code x2024y", "2023"));
}

TEST(QuestionTimeframe, BranchWindowsAndTheirWording) {
  RunContext run;
  run.now = 1741780800;
  constexpr std::int64_t kDay = 86400;
  run.contracts.branch_timeframes[0] = BranchTimeframe::recent();
  run.contracts.branch_timeframes[1] = W(1746057600, 1746144000);  // 1 May 2025, one day
  run.contracts.branch_timeframes[2] = BranchTimeframe::any();
  // These are recording times, newest first, aged 2, 10 and 40 days, against 1, 2, 3 and 50 days
  // in the other list. They fall on either side of the 31-day reach of a recent period.
  const std::int64_t few[] = {run.now - 2 * kDay, run.now - 10 * kDay, run.now - 40 * kDay};
  const std::int64_t many[] = {run.now - 1 * kDay, run.now - 2 * kDay, run.now - 3 * kDay,
                               run.now - 50 * kDay};
  // Only two of the few recordings lie within 31 days, and the window stretches back to the one 40
  // days old. With three inside, as in the next check, it stays at 31 days and leaves out the one
  // 50 days old.
  EXPECT_EQ(branch_time_window(run, 0, few), std::pair(run.now - 40 * kDay, kOpenEnd));
  EXPECT_EQ(branch_time_window(run, 0, many), std::pair(run.now - 31 * kDay, kOpenEnd));
  // With no recordings the window still exists but has no lower bound. That is not the same as the
  // empty result for branch 2, whose period is any(), or for branch 7, which has no period stored.
  EXPECT_EQ(branch_time_window(run, 0, {}), std::pair(std::numeric_limits<std::int64_t>::min(), kOpenEnd));
  EXPECT_EQ(branch_time_window(run, 2, few), std::nullopt);
  EXPECT_EQ(branch_time_window(run, 7, few), std::nullopt);
  // The end bound is midnight of 2 May and is not part of the window, so the wording names the day
  // before it. Printing the bound itself would claim a day that is not searched.
  EXPECT_EQ(describe_window(run, 1746057600, 1746144000), "between 2025-05-01 and 2025-05-01");
  EXPECT_EQ(describe_window(run, 1746057600, kOpenEnd), "since 2025-05-01");
  base::Environment environment;
  run.switches = Switches(environment);
  // The stored period is left alone and only the switch hides it: branch 1 loses its window here
  // and gets the same one back when the value becomes "no", which is not an off word.
  environment.set("CORVALUNE_DISCOVER_TIMEFRAME", "0");
  EXPECT_EQ(branch_time_window(run, 1, few), std::nullopt);
  environment.set("CORVALUNE_DISCOVER_TIMEFRAME", "no");
  EXPECT_EQ(branch_time_window(run, 1, few), std::pair(std::int64_t{1746057600}, std::int64_t{1746144000}));
  run.utc_offset_seconds = -18000;
  // Midnight UTC on 1 May is 19:00 on 30 April at five hours behind, so the date shown depends on
  // the run's offset.
  EXPECT_EQ(local_date_text(run.utc_offset_seconds, 1746057600), "2025-04-30");
}

// Joins a real history, a run taken from it and a scripted model. The members are built before the
// constructor body, so the model exists when attach hands it to the run, and the history, declared
// first, is destroyed last. The clock is fixed at 2025-03-12 so that "last week" has known bounds.
struct PassFixture {
  PassFixture() {
    run = history.new_run();
    run.now = 1741780800;
    testing::attach(run, model);
  }
  testing::DiscoverHistory history;
  RunContext run;
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

TEST(QuestionTimeframe, PassRetriesWithTheReasonAndNeverFails) {
  const std::string question = "What did we decide last week about the launch?";
  {
    // Each block makes its own fixture, because scripted replies and recorded requests would
    // otherwise carry over and upset the counts.
    PassFixture f;
    // Replies are filed under the label of the stage that asks. This one names a span the question
    // does not contain, so it is rejected and the pass asks once more under the retry label.
    f.model->reply("contract-timeframe",
                   R"({"span":"the week before","kind":"relative","value":"last_week"})");
    f.model->reply("contract-timeframe-retry",
                   R"({"span":"last week","kind":"relative","value":"last_week"})");
    ::testing::internal::CaptureStderr();
    auto result = run_timeframe_pass(f.run, question);
    // The leading colons are needed: plain testing in this namespace means the project's own test
    // kit, not GoogleTest.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.pass_ran);
    EXPECT_EQ(result.timeframe, W(1740960000, 1741564800));
    EXPECT_EQ(result.span, "last week");
    // This has to stop the test on a mismatch, since the next check indexes the second request.
    ASSERT_EQ(f.model->requests().size(), 2u);
    // The retry prompt carries the reason of the rejection, so the model is told what was wrong
    // and is not just asked again.
    EXPECT_NE(
        f.model->requests()[1].request.user.find(std::string("rejected: ") + std::string(kSpanNotCopied)),
        std::string::npos);
    // Each line quotes what the model wrote, trimmed, and the question's other words never.
    EXPECT_EQ(err,
              "[corvalune] Discover timeframe: rejected the week before/relative/last_week: span is not copied "
              "contiguously from the question\n"
              "[corvalune] Discover timeframe: last week read as relative/last_week -> Window { from: 1740960000, "
              "to: 1741564800 }\n");
  }
  {
    // A month the question names that the frozen period disagrees with; span, kind and value as written.
    PassFixture f;
    // The reply passes the checks, as "in March" is copied from the question and February is a
    // month name. The month guard only reports the mismatch: the period stays February, 1738368000
    // to 1740787200, and no retry follows. The log trims the three texts but keeps their capitals.
    f.model->reply("contract-timeframe", R"({"span":" in March ","kind":" Month ","value":"February  "})");
    ::testing::internal::CaptureStderr();
    auto result = run_timeframe_pass(f.run, "What did we decide in March?");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.timeframe.limits());
    EXPECT_EQ(err,
              "[corvalune] Discover timeframe: the question names month 3 but the pass froze Window { from: "
              "1738368000, to: 1740787200 } from in March (Month/February)\n"
              "[corvalune] Discover timeframe: in March read as Month/February -> Window { from: 1738368000, "
              "to: 1740787200 }\n");
  }
  {
    PassFixture f;  // no reply at all: no retry, no limit
    auto result = run_timeframe_pass(f.run, question);
    EXPECT_EQ(result.timeframe, BranchTimeframe::any());
    // A missing reply ends the pass after one request, unlike an unreadable one, which is retried
    // as in the last block.
    EXPECT_EQ(f.model->labels(), std::vector<std::string>{"contract-timeframe"});
  }
  {
    PassFixture f;
    base::Environment environment;
    environment.set("CORVALUNE_DISCOVER_TIMEFRAME_PASS", " OFF ");
    f.run.switches = Switches(environment);
    // With the pass switched off the model is not asked at all, and pass_ran tells this apart from
    // a pass that ran and found no period.
    EXPECT_FALSE(run_timeframe_pass(f.run, question).pass_ran);
    EXPECT_TRUE(f.model->requests().empty());
  }
  {
    PassFixture f;
    f.model->reply("contract-timeframe", "not json");
    // Two unreadable replies use up the only retry. The pass still counts as run and returns
    // any(), so bad model output leaves the question without a limit instead of failing the run.
    f.model->reply("contract-timeframe-retry", "still not json");
    auto result = run_timeframe_pass(f.run, question);
    EXPECT_TRUE(result.pass_ran);
    EXPECT_EQ(result.timeframe, BranchTimeframe::any());
    // The retry reason for text that is not JSON differs from the reasons given for a readable but
    // refused reply.
    EXPECT_NE(f.model->requests()[1].request.user.find(kTimeframeUnreadable), std::string::npos);
  }
}

}  // namespace
}  // namespace corvalune::discover
