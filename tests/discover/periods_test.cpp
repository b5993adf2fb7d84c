// The host's date reading: a case table of dated and relative expressions resolved against reference
// dates (English, Russian and Chinese wordings; month, year and daylight-saving boundaries; the forms it
// deliberately leaves unread), local dates at the run's offset, and the calendar mentions of a turn.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discover/dialogue_graph/periods.h"

namespace corvalune::discover::dialogue_graph::periods {
namespace {

Date on(int year, unsigned month, unsigned day) {
  return *make_date(year, month, day);
}

// "[start, end)" with "…" for an open side, or "none".
std::string shown(const std::optional<Period>& period) {
  if (!period) return "none";
  return "[" + (period->start ? date_text(*period->start) : "…") + ", " +
         (period->end ? date_text(*period->end) : "…") + ")";
}

struct DateCase {
  std::string text;
  Date reference;
  std::string expected;
};

TEST(Periods, DateExpressionCaseTable) {
  const Date mid_jan = on(2025, 1, 15);
  const Date sunday = on(2025, 3, 9);
  const DateCase cases[] = {
      // Operators and open sides.
      {"Since 5 March 2024.", mid_jan, "[2024-03-05, …)"},
      {"until tomorrow", on(2025, 1, 31), "[…, 2025-02-01)"},
      {"before March 2024", mid_jan, "[…, 2024-03-01)"},
      {"from 2024-03-05", mid_jan, "[2024-03-05, …)"},
      {"during march 2024", mid_jan, "[2024-03-01, 2024-04-01)"},
      // Months need a year; abbreviations are not months.
      {"in march", mid_jan, "none"},
      {"march 2024", mid_jan, "[2024-03-01, 2024-04-01)"},
      {"mar 2024", mid_jan, "none"},
      {"sept 2024", mid_jan, "none"},
      {"December 2024", mid_jan, "[2024-12-01, 2025-01-01)"},
      {"february 2024", mid_jan, "[2024-02-01, 2024-03-01)"},
      // Fixed phrases across month and year ends.
      {"last month", mid_jan, "[2024-12-01, 2025-01-01)"},
      {"next month", on(2024, 12, 31), "[2025-01-01, 2025-02-01)"},
      {"this month", on(2024, 2, 29), "[2024-02-01, 2024-03-01)"},
      {"tomorrow", on(2024, 12, 31), "[2025-01-01, 2025-01-02)"},
      {"yesterday", on(2025, 3, 1), "[2025-02-28, 2025-03-01)"},
      {"Yesterday!", on(2024, 3, 1), "[2024-02-29, 2024-03-01)"},
      {"\"now\"", mid_jan, "[2025-01-15, 2025-01-16)"},
      {"today", on(2025, 3, 30), "[2025-03-30, 2025-03-31)"},  // the day clocks go forward in Europe
      {"tomorrow", on(2025, 10, 26), "[2025-10-27, 2025-10-28)"},  // the day they go back
      // Weeks run Monday to Sunday.
      {"next week", sunday, "[2025-03-10, 2025-03-17)"},
      {"this week", sunday, "[2025-03-03, 2025-03-10)"},
      {"last week", on(2025, 1, 1), "[2024-12-23, 2024-12-30)"},
      {"next week", on(2025, 3, 28), "[2025-03-31, 2025-04-07)"},  // across the spring change
      // Written dates.
      {"5.3.2024", mid_jan, "[2024-03-05, 2024-03-06)"},
      {"2024-03-05", mid_jan, "[2024-03-05, 2024-03-06)"},
      {"2024-02-30", mid_jan, "none"},
      {"31 April 2025", mid_jan, "none"},
      {"9 April 2025", mid_jan, "[2025-04-09, 2025-04-10)"},
      {"april 9 2025", mid_jan, "[2025-04-09, 2025-04-10)"},
      {"april 9, 2025", mid_jan, "[2025-04-09, 2025-04-10)"},
      {"29 february 2024", mid_jan, "[2024-02-29, 2024-03-01)"},
      {"29 february 2025", mid_jan, "none"},
      {"31 december 2024", mid_jan, "[2024-12-31, 2025-01-01)"},
      {"today, march 5", on(2025, 3, 5), "[2025-03-05, 2025-03-06)"},
      {"today, march 5", on(2025, 3, 6), "none"},
      {"5 , march 2024", mid_jan, "none"},
      {"+5 march 2024", mid_jan, "[2024-03-05, 2024-03-06)"},
      {"5 march -024", mid_jan, "none"},
      {"5 march 24", mid_jan, "none"},
      // Russian.
      {"в марте 2024", mid_jan, "[2024-03-01, 2024-04-01)"},
      {"до завтра", on(2025, 1, 31), "[…, 2025-02-01)"},
      {"с 5 марта 2024", mid_jan, "[2024-03-05, …)"},
      {"в прошлом месяце", mid_jan, "[2024-12-01, 2025-01-01)"},
      {"Вчера", mid_jan, "[2025-01-14, 2025-01-15)"},
      // Chinese.
      {"2024年3月5日", mid_jan, "[2024-03-05, 2024-03-06)"},
      {"2024年3月5号", mid_jan, "[2024-03-05, 2024-03-06)"},
      {"2024年12月", mid_jan, "[2024-12-01, 2025-01-01)"},
      {"从2024年3月5日", mid_jan, "[2024-03-05, …)"},
      {"2024年3月5日以来", mid_jan, "[2024-03-05, …)"},
      {"2024年3月之前", mid_jan, "[…, 2024-03-01)"},
      {"直到明天", on(2025, 1, 31), "[…, 2025-02-01)"},
      {"下周", sunday, "[2025-03-10, 2025-03-17)"},
      {"上个月", mid_jan, "[2024-12-01, 2025-01-01)"},
      {"三月 2024", mid_jan, "[2024-03-01, 2024-04-01)"},
      {"明天", on(2024, 2, 28), "[2024-02-29, 2024-03-01)"},
      {"2024年2月30日", mid_jan, "none"},
      {"3月5日", mid_jan, "none"},  // no year: never invented
      // Forms a reader might expect that are not read: they stay unresolved rather than guessed.
      {"next Thursday", sunday, "none"},
      {"end of March", sunday, "none"},
      {"Q3", sunday, "none"},
      {"Q3 2025", sunday, "none"},
      {"the ninth of April", sunday, "none"},
      {"下周四", sunday, "none"},
      {"2024", mid_jan, "none"},
      {"March", mid_jan, "none"},
      {"", mid_jan, "none"},
      {"from", mid_jan, "none"},
      // The representable range.
      {"31 december 9999", mid_jan, "none"},
      {"tomorrow", on(9999, 12, 30), "none"},  // its end would be 10000-01-01
      {"today", on(9999, 12, 31), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + date_text(c.reference));
    EXPECT_EQ(shown(resolve_date_expression(c.text, c.reference)), c.expected);
  }
}

TEST(Periods, MonthsDaysAndJson) {
  EXPECT_EQ(month_from_word("may"), 5u);
  EXPECT_EQ(month_from_word("мая"), 5u);
  EXPECT_EQ(month_from_word("十二月"), 12u);
  EXPECT_EQ(month_from_word("May"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(shown(month_period(2024, 13)), "none");
  EXPECT_EQ(shown(day_period(on(9999, 12, 31))), "none");
  EXPECT_EQ(period_json(Period{on(2024, 3, 1), std::nullopt}).dump(), R"({"end":null,"start":"2024-03-01"})");
}

TEST(Periods, LocalDatesUseTheRunOffset) {
  // 2025-03-29 23:30 UTC: still the 29th at UTC, the 30th in Central Europe in winter or summer time.
  const std::int64_t late = 1743291000;
  EXPECT_EQ(date_text(*local_date(late, 0)), "2025-03-29");
  EXPECT_EQ(date_text(*local_date(late, 3600)), "2025-03-30");
  EXPECT_EQ(date_text(*local_date(late, 7200)), "2025-03-30");
  // New York, the evening before: the previous day.
  EXPECT_EQ(date_text(*local_date(1735700400, -18000)), "2024-12-31");  // 2025-01-01 03:00 UTC
  EXPECT_EQ(date_text(*local_date(-1, 0)), "1969-12-31");
  EXPECT_EQ(local_date(INT64_MAX, 3600), std::nullopt);
  EXPECT_EQ(local_date(300'000'000'000, 0), std::nullopt);  // year 11476
}

std::vector<std::string> mention_objects(std::string_view text, Date reference, std::optional<Period> requested) {
  const auto found = find_calendar_mentions(text, reference);
  MentionWalk walk{found, 0, requested};
  std::vector<std::string> out;
  while (auto mention = calendar_mentions_next(walk)) out.push_back(mention->dump());
  return out;
}

TEST(Periods, CalendarMentionsKeepTheLongestReadableSpan) {
  const Date reference = on(2025, 3, 10);
  const Period march{on(2024, 3, 1), on(2024, 4, 1)};
  // "5 March 2024" holds "March 2024": only the larger is rendered; the comma is trimmed.
  EXPECT_EQ(mention_objects("We signed on 5 March 2024, then paused.", reference, march),
            (std::vector<std::string>{
                R"({"overlaps_requested_period":true,"period":{"end":"2024-03-06","start":"2024-03-05"},"quote":"5 March 2024"})"}));
  // Touching periods do not overlap; without a requested period the flag is null.
  EXPECT_EQ(mention_objects("Starts 2024-04-01.", reference, march),
            (std::vector<std::string>{
                R"({"overlaps_requested_period":false,"period":{"end":"2024-04-02","start":"2024-04-01"},"quote":"2024-04-01"})"}));
  EXPECT_EQ(mention_objects("Starts tomorrow.", reference, std::nullopt),
            (std::vector<std::string>{
                R"({"overlaps_requested_period":null,"period":{"end":"2025-03-12","start":"2025-03-11"},"quote":"tomorrow"})"}));
  // A lone year or month is never a mention.
  EXPECT_TRUE(mention_objects("In 2024 and in March we cooked.", reference, march).empty());
  // Open sides are unbounded in the overlap test.
  EXPECT_EQ(mention_objects("since last month", reference, march).size(), 1u);
  EXPECT_NE(mention_objects("since last month", reference, Period{std::nullopt, on(2025, 2, 2)})[0].find("true"),
            std::string::npos);
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph::periods
