// Reading saved recordings through their commands: the recording list, transcript pages, transcript
// search, the storage report, and what every command answers when the store failed to open.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "recordings/recordings_fixture.h"
#include "store/schema.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;

// Adds bulk seeding and a row counter to the fixture. Tests here seed rows directly and then read
// them back through commands, so each expected value comes from the seeded numbers and not from
// another command's answer.
class SavedRecordings : public RecordingsFixture {
 protected:
  // `count` finished recordings with one utterance each, started one minute apart from `first`.
  void add_many(int count, std::int64_t first = 1'000'000) {
    // One transaction spans all the inserts. It works because add_recording writes through the
    // same store that exec uses, and it spares a commit for each of the several statements a
    // recording takes.
    exec("BEGIN");
    for (int i = 0; i < count; ++i) add_recording(first + 60 * i, {{"u", "line", 0, 1000}});
    exec("COMMIT");
  }
  // Counts the cards in a recent_sessions answer. A refused call already fails the EXPECT, so the
  // 0 returned after it cannot pass for an empty list; it only keeps the error text from being
  // parsed as JSON.
  std::size_t listed(const std::string& args) {
    const auto answer = call("recent_sessions", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text).size() : 0;
  }
};

// Checks whole cards for three listed recordings. The utterances of the first are seeded out of
// time order, so its preview "first line" must come from the smallest start (1000) and not from
// the first inserted row (2000). Its six speaker values shrink to Ann and Bob: " Ann " is trimmed
// and merged with "Ann", while the numbered labels "Speaker 2" and "S3" and the blank one are left
// out.
TEST_F(SavedRecordings, RecentSessionsCardsCarryTheRecordingsFacts) {
  const auto met = add_recording(5000, {{"b", "second line", 2000, 2500, " Ann "},
                                        {"a", "first line", 1000, 1500, "Ann", "microphone"},
                                        {"c", "third", 3000, 3500, "Speaker 2"},
                                        {"d", "fourth", 4000, 4500, "S3"},
                                        {"e", "fifth", 5000, 5500, "Bob"},
                                        {"f", "sixth", 6000, 6500, "  "}});
  // Fills the columns that add_recording leaves unset. The calendar key has no counterpart in the
  // expected card, while participants are stored as JSON text and must come back as a real array.
  exec(
      "UPDATE sessions SET title = 'Planning', origin = 'phone', calendar_key = 'k1', "
      "calendar_participants = '[\"Ann\",\"Cy\"]', calendar_agenda = 'Budget' WHERE id = " +
      std::to_string(met));
  // Zeta is given before Alpha so that a card sorting its labels would fail the comparison below.
  ASSERT_TRUE(call("set_session_labels", json{{"sessionId", met}, {"labels", {"Zeta", "Alpha"}}}.dump()).ok);
  const auto unlinked = add_recording(6000, {{"x", "hello", 0, 10}});
  // Valid JSON of the wrong shape: the card must show an empty participants list instead of
  // failing the whole answer.
  exec("UPDATE sessions SET calendar_participants = '{\"not\":\"a list\"}' WHERE id = " +
       std::to_string(unlinked));
  add_recording(7000, {});  // no utterances: never listed

  // A recording still being captured is listed as soon as it holds an utterance.
  auto gate = store_->write_gate();
  // The append takes the gate as an argument, so it has to be obtained first.
  ASSERT_TRUE(gate);
  ASSERT_TRUE(store_->append_live_utterance(*gate, {"live", "system", "now", std::nullopt, 0, 0, 10}));
  // Read after the append, which is what brings the recording into being; value() would throw if
  // none were in progress.
  const auto live = store_->recording_in_progress().value();

  // Newest start first: kNow, then 6000, then 5000, with the recording at 7000 absent. The end
  // times are the start plus the 3600 seconds add_recording uses, so 6000 gives 9600, and the live
  // recording has no end yet.
  const json expected = json::array({
      {{"id", live},
       {"started_at", kNow},
       {"ended_at", nullptr},
       {"title", nullptr},
       {"utterances", 1},
       {"preview", "now"},
       {"participants", json::array()},
       {"agenda", nullptr},
       {"speakers", json::array()},
       {"origin", nullptr},
       {"labels", json::array()}},
      {{"id", unlinked},
       {"started_at", 6000},
       {"ended_at", 9600},
       {"title", nullptr},
       {"utterances", 1},
       {"preview", "hello"},
       {"participants", json::array()},
       {"agenda", nullptr},
       {"speakers", json::array()},
       {"origin", nullptr},
       {"labels", json::array()}},
      {{"id", met},
       {"started_at", 5000},
       {"ended_at", 8600},
       {"title", "Planning"},
       {"utterances", 6},
       {"preview", "first line"},
       {"participants", {"Ann", "Cy"}},
       {"agenda", "Budget"},
       {"speakers", {"Ann", "Bob"}},
       {"origin", "phone"},
       {"labels", {"Zeta", "Alpha"}}},
  });
  const auto answer = call("recent_sessions");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Parsed objects compare without regard to member order, because nlohmann::json keeps its keys
  // sorted. That is why the raw text is checked separately afterwards.
  EXPECT_EQ(json::parse(answer.text), expected);
  // The members come in their fixed order.
  EXPECT_TRUE(answer.text.starts_with(
      R"([{"id":)" + std::to_string(live) + R"(,"started_at":)" + std::to_string(kNow) +
      R"(,"ended_at":null,"title":null,"utterances":1,"preview":"now","participants":[],)"
      R"("agenda":null,"speakers":[],"origin":null,"labels":[]})"))
      << answer.text;
}

TEST_F(SavedRecordings, RecentSessionsLimitsAndFilters) {
  // Five more than the largest page, so the cap shows. With i running from 0 to 204 the last start
  // is 1'012'240, and a `from` of 1'012'000 matches i = 200 to 204, which is five rows.
  add_many(205);
  EXPECT_EQ(listed("{}"), 30u);
  // A limit above the cap is lowered to 200 without an error, and an explicit 0 is honoured as an
  // empty page instead of falling back to the default of 30.
  EXPECT_EQ(listed(R"({"limit":1000})"), 200u);
  EXPECT_EQ(listed(R"({"limit":0})"), 0u);
  EXPECT_EQ(listed(R"({"limit":7})"), 7u);

  // Starts are 1'000'000 + 60·i: `from` is inclusive, `before` and `until` exclusive, the stricter wins.
  EXPECT_EQ(listed(R"({"limit":500,"from":1012000})"), 5u);
  EXPECT_EQ(listed(R"({"limit":500,"before":1000120})"), 2u);
  // This pair swaps the two upper bounds. Both times 1'000'120 decides and leaves i = 0 and 1, so
  // neither argument simply overrides the other.
  EXPECT_EQ(listed(R"({"limit":500,"before":1000600,"until":1000120})"), 2u);
  EXPECT_EQ(listed(R"({"limit":500,"before":1000120,"until":1000600})"), 2u);
  // Keeps i = 1, which starts exactly at `from`, and i = 2; i = 3 starts exactly at `until` and
  // drops out.
  EXPECT_EQ(listed(R"({"limit":500,"from":1000060,"until":1000180})"), 2u);

  // Newest first.
  const auto newest = json::parse(call("recent_sessions", R"({"limit":2})").text);
  EXPECT_GT(newest[0]["started_at"], newest[1]["started_at"]);

  // Only i = 0 starts before 1'000'060, so the first row is also the sole one and its id is the
  // oldest recording's.
  const auto first = json::parse(call("recent_sessions", R"({"limit":500,"before":1000060})").text)[0]["id"];
  ASSERT_TRUE(call("set_session_labels", json{{"sessionId", first}, {"labels", {"Board"}}}.dump()).ok);
  // The filter trims the wanted label and ignores case. A blank label counts as no filter, hence
  // the default page of 30, and "Boar" finds nothing because the whole label has to match, not a
  // prefix.
  EXPECT_EQ(listed(R"({"label":"  board "})"), 1u);
  EXPECT_EQ(listed(R"({"label":"   "})"), 30u);
  EXPECT_EQ(listed(R"({"label":"Boar"})"), 0u);

  // Unlike a limit that is too large, a negative one is refused while the arguments are decoded,
  // with a code beside the message.
  EXPECT_EQ(
      call("recent_sessions", R"({"limit":-1})"),
      rejected(
          "invalid args `limit` for command `recent_sessions`: invalid value: integer `-1`, expected u32",
          "invalid_argument"));
}

// Paging on (start second, id): recordings that share the last row's second are neither skipped nor
// repeated; `before` alone keeps excluding everything from that second on.
TEST_F(SavedRecordings, RecentSessionsPagesOnStartAndIdWithoutSkippingASharedSecond) {
  // The insertion order is deliberate: `c` has a higher id than `newest` but an earlier start, so
  // sorting by id alone would put it first. Within second 2000 the higher id comes first, giving
  // c, b, a.
  const auto oldest = add_recording(1000, {{"u", "line", 0, 1000}});
  const auto a = add_recording(2000, {{"u", "line", 0, 1000}});
  const auto b = add_recording(2000, {{"u", "line", 0, 1000}});
  const auto newest = add_recording(3000, {{"u", "line", 0, 1000}});
  const auto c = add_recording(2000, {{"u", "line", 0, 1000}});
  const auto untranscribed = add_recording(2000, {});
  const std::vector<std::int64_t> expected = {newest, c, b, a, oldest};

  // Every recording but `b` carries a label; the labelled pages come in the same order, skipping it
  // and the recording without a transcript.
  for (const auto id : {oldest, a, newest, c, untranscribed}) {
    ASSERT_TRUE(call("set_session_labels", json{{"sessionId", id}, {"labels", {"Board"}}}.dump()).ok);
  }
  // A null label has to behave like an absent one, so the same loop serves the unfiltered and the
  // filtered listing.
  for (const auto& [label, wanted] :
       {std::pair{json(nullptr), expected}, std::pair{json("board"), std::vector<std::int64_t>{newest, c, a, oldest}}}) {
    // These sizes put page ends at different places inside the shared second. Unfiltered with
    // limit 2 the pages are newest and c, then b and a, then oldest; with limit 1 five full pages
    // are followed by an empty one.
    for (const int limit : {1, 2, 3}) {
      std::vector<std::int64_t> seen;
      json args = {{"limit", limit}, {"label", label}};
      // The bound ends the loop if the cursor stops advancing; the repeated ids then fail the
      // comparison instead of hanging the test.
      for (int page = 0; page < 10; ++page) {
        const auto answer = call("recent_sessions", args.dump());
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto rows = json::parse(answer.text);
        for (const auto& row : rows) seen.push_back(row["id"].get<std::int64_t>());
        // A page shorter than the limit is the last. When the row count is a multiple of the
        // limit, the end shows only as an extra empty page, as with four labelled rows and limit
        // 2. This check also keeps back() away from an empty array.
        if (rows.size() < static_cast<std::size_t>(limit)) break;
        // Both halves of the cursor must come from the same last row, since the id only ranks rows
        // within that row's start second.
        args["before"] = rows.back()["started_at"];
        args["beforeId"] = rows.back()["id"];
      }
      EXPECT_EQ(seen, wanted) << "limit " << limit << " label " << label;
    }
  }

  const auto ids = [&](const std::string& query) {
    std::vector<std::int64_t> listed_ids;
    for (const auto& row : json::parse(call("recent_sessions", query).text)) listed_ids.push_back(row["id"]);
    return listed_ids;
  };
  EXPECT_EQ(ids(R"({"before":2000})"), std::vector<std::int64_t>{oldest});
  // The id reopens the second that `before` alone would exclude, but only for lower ids: `a`
  // qualifies, `b` itself and `c` do not.
  EXPECT_EQ(ids(json{{"before", 2000}, {"beforeId", b}}.dump()), (std::vector<std::int64_t>{a, oldest}));
  EXPECT_EQ(ids(json{{"before", nullptr}, {"beforeId", b}}.dump()), expected) << "an id alone is no cursor";
  // No listed row in second 2000 has an id below `a`, and `from` shuts out the oldest recording at
  // 1000, so nothing is left.
  EXPECT_EQ(ids(json{{"before", 2000}, {"beforeId", a}, {"from", 2000}}.dump()), std::vector<std::int64_t>{})
      << "the cursor and a month window combine";
}

// A label on many recordings (here 1,104), nearly all of them the oldest: every page comes newest first
// in the same order as without a label, across shared seconds and date windows, and a recording without
// a transcript is left out.
TEST_F(SavedRecordings, RecentSessionsWithACommonLabelOnOlderRecordingsPagesInOrder) {
  constexpr int kRecordings = 2300;
  std::vector<std::int64_t> ids;
  // Held open until the labels are in as well, so thousands of inserts share one commit.
  exec("BEGIN");
  for (int i = 0; i < kRecordings; ++i) {
    // Two recordings to a second; the one at 5 has no transcript.
    const std::int64_t started = 1'000'000 + 60 * (i / 2);
    // Ids are collected in insertion order, so both start and id grow with the index; the reversal
    // further down relies on that.
    ids.push_back(i == 5 ? add_recording(started, {}) : add_recording(started, {{"u", "line", 0, 1000}}));
  }
  // The 1,100 oldest recordings carry it, and a few of the 1,200 newer ones.
  std::vector<std::int64_t> labelled;
  for (int i = 0; i < kRecordings; ++i) {
    // From 1100 on the remainder test lets through only 1507 and 2007, so between them and 1099
    // lies a long run of recordings without the label.
    if (i >= 1100 && i % 500 != 7) continue;
    exec(fmt::format("INSERT INTO session_labels(session_id, label) VALUES ({}, 'Team')", ids[i]));
    // Recording 5 does get the label but is not expected in the answers, because it has no
    // utterances.
    if (i != 5) labelled.push_back(ids[i]);
  }
  exec("COMMIT");
  // Reversing the ascending list gives descending starts and, within a shared second, descending
  // ids, which is the order the command must produce.
  const std::vector<std::int64_t> newest_first(labelled.rbegin(), labelled.rend());

  // Follows the cursor to the end and returns every id seen. `args` is taken by value, so the
  // cursor written into it does not leak into the caller's next walk.
  const auto pages = [&](json args, int limit) {
    std::vector<std::int64_t> seen;
    args["limit"] = limit;
    // Large enough for the longest walk: 1101 expected rows at 7 a page take 158 pages.
    for (int page = 0; page < 200; ++page) {
      const auto answer = call("recent_sessions", args.dump());
      EXPECT_TRUE(answer.ok) << answer.text;
      // An ASSERT would not compile in a lambda that returns a value, so the failure is recorded
      // by the EXPECT and the walk is left by hand.
      if (!answer.ok) break;
      const auto rows = json::parse(answer.text);
      for (const auto& row : rows) seen.push_back(row["id"].get<std::int64_t>());
      if (rows.size() < static_cast<std::size_t>(limit)) break;
      args["before"] = rows.back()["started_at"];
      args["beforeId"] = rows.back()["id"];
    }
    return seen;
  };
  // The odd size makes pages end between two recordings of one second. The first page of 7 holds
  // 2007, 1507 and 1099 down to 1095, and 1094, which shares its second with 1095, must open the
  // next.
  for (const int limit : {30, 7}) {
    EXPECT_EQ(pages(json{{"label", "team"}}, limit), newest_first) << "limit " << limit;
  }
  // A month-like window in the labelled part, and one in the newer part where the label is rare.
  const auto within = [&](std::int64_t from, std::int64_t until) {
    // Builds the expectation from the stored starts, with `from` inclusive and `until` exclusive
    // as in the command, and keeps the newest-first order of its source.
    std::vector<std::int64_t> wanted;
    for (const auto id : newest_first) {
      const auto started = int_of("SELECT started_at FROM sessions WHERE id = " + std::to_string(id));
      if (started >= from && started < until) wanted.push_back(id);
    }
    return wanted;
  };
  // Covers minutes 100 to 399, which are recordings 200 to 799. All 600 are labelled, so the walk
  // takes 20 full pages and an empty one.
  const std::int64_t old_from = 1'000'000 + 60 * 100;
  const std::int64_t old_until = 1'000'000 + 60 * 400;
  EXPECT_EQ(pages(json{{"label", "TEAM"}, {"from", old_from}, {"until", old_until}}, 30), within(old_from, old_until));
  const std::int64_t new_from = 1'000'000 + 60 * 600;
  // Minute 600 begins at recording 1200, so only 2007 and 1507 qualify. The upper bound given to
  // `within` merely lies beyond the last start, 1'068'940, since the request has no `until`.
  EXPECT_EQ(pages(json{{"label", "team"}, {"from", new_from}}, 30), within(new_from, 1'000'000'000));
}

TEST_F(SavedRecordings, TranscriptPagesAreUtteranceObjectsInTimeOrder) {
  // Inserted later line first, so a page following insertion order instead of start time would
  // fail.
  const auto recording = add_recording(1000, {{"b", "later", 2000, 2500}, {"a", "first", 1000, 1500, "Ann"}});
  EXPECT_EQ(
      call("session_transcript", json{{"sessionId", recording}}.dump()),
      resolved(
          R"([{"session_id":)" + std::to_string(recording) +
          R"(,"ts":100,"source":"system","start_ms":1000,"end_ms":1500,"speaker":"Ann","text":"first","stable_id":"a"},)"
          R"({"session_id":)" +
          std::to_string(recording) +
          R"(,"ts":100,"source":"system","start_ms":2000,"end_ms":2500,"speaker":null,"text":"later","stable_id":"b"}])"));
  // Limit 0, an offset equal to the row count and an unknown recording id are all answered with an
  // empty list, not an error.
  EXPECT_EQ(call("session_transcript", json{{"sessionId", recording}, {"limit", 0}}.dump()), resolved("[]"));
  EXPECT_EQ(call("session_transcript", json{{"sessionId", recording}, {"offset", 2}}.dump()), resolved("[]"));
  EXPECT_EQ(call("session_transcript", json{{"sessionId", recording + 1}}.dump()), resolved("[]"));

  std::vector<Line> many;
  // One utterance more than the largest page, so a limit of 5000 visibly stops at 2000 and offset
  // 1990 leaves 11 rows.
  for (int i = 0; i < 2001; ++i) many.push_back({"m" + std::to_string(i), "x", i, i});
  exec("BEGIN");
  const auto long_one = add_recording(2000, many);
  exec("COMMIT");
  const auto page_size = [&](const json& args) {
    const auto answer = call("session_transcript", args.dump());
    EXPECT_TRUE(answer.ok) << answer.text;
    return json::parse(answer.text).size();
  };
  EXPECT_EQ(page_size({{"sessionId", long_one}}), 500u);
  EXPECT_EQ(page_size({{"sessionId", long_one}, {"limit", 5000}}), 2000u);
  EXPECT_EQ(page_size({{"sessionId", long_one}, {"limit", 5000}, {"offset", 1990}}), 11u);
}

// Where a moment lies among a recording's rows in page order: the rows that start before it.
TEST_F(SavedRecordings, TranscriptPositionCountsTheRowsBeforeAMoment) {
  // Also inserted out of time order: the position has to follow start times, not the stored index.
  const auto recording =
      add_recording(1000, {{"c", "third", 3000, 3500}, {"a", "first", 1000, 1500}, {"b", "second", 2000, 2500}});
  const auto offset = [&](std::int64_t id, std::int64_t at) {
    return call("session_transcript_position", json{{"sessionId", id}, {"atMs", at}}.dump());
  };
  EXPECT_EQ(offset(recording, 0), resolved(R"({"offset":0})"));
  // Strictly before: the row starting exactly at 2000 is not counted, so the offset points at it.
  // At 2200 that row is still being spoken but has already started, which makes 2.
  EXPECT_EQ(offset(recording, 2000), resolved(R"({"offset":1})"));
  EXPECT_EQ(offset(recording, 2200), resolved(R"({"offset":2})"));
  // Past the last start the offset equals the row count, one beyond the last row.
  EXPECT_EQ(offset(recording, 9000), resolved(R"({"offset":3})"));
  EXPECT_EQ(offset(recording + 1, 9000), resolved(R"({"offset":0})"));
}

TEST_F(SavedRecordings, SearchAnswersEmptyForBlankQueriesAndReportsTheMissingWorker) {
  add_recording(1000, {{"a", "budget", 0, 10}});
  // A blank query and a limit of 0 need no search, so both succeed even though no worker runs in
  // this fixture. The same word with the default limit is what reaches the missing worker.
  EXPECT_EQ(call("search_transcript", R"({"query":"  \t "})"), resolved("[]"));
  EXPECT_EQ(call("search_transcript", R"({"query":"budget","limit":0})"), resolved("[]"));
  EXPECT_EQ(call("search_transcript", R"({"query":"budget"})"),
            rejected("transcript search worker is not running"));
  EXPECT_EQ(
      call("search_transcript", "{}"),
      rejected("invalid args `query` for command `search_transcript`: command search_transcript missing "
               "required key query",
               "missing_argument"));
}

TEST_F(SavedRecordings, StorageStateReportsTheSearchBacklog) {
  const auto first = add_recording(1000, {{"a", "one", 0, 10}});
  add_recording(2000, {{"b", "two", 0, 10}});
  add_recording(3000, {});
  // Leaves one recording queued. The total is still 2, because it counts recordings with
  // utterances whether or not they are queued, and the third has none.
  exec("DELETE FROM index_outbox WHERE session_id <> " + std::to_string(first));
  EXPECT_EQ(
      call("storage_state"),
      resolved(
          R"({"available":true,"error":null,"search_available":false,"search_ready":false,)"
          R"("search_pending_sessions":1,"search_total_sessions":2,"search_error":null,"failure":null})"));
}

// Replaces the working store with one that failed to open. SetUp calls make_store after
// construction, so the override is in effect and the members below are already initialised.
class FailedStore : public RecordingsFixture {
 protected:
  // A database a newer build wrote.
  static constexpr std::int64_t kNewer = store::schema::kCurrentVersion + 1;
  // The expected failure text, built from the same version constants, so raising the current
  // schema version does not break the tests.
  const std::string failure_ =
      fmt::format("unsupported transcript database schema {}; expected {}", kNewer, store::schema::kCurrentVersion);
  std::shared_ptr<store::StoreHandle> make_store() override {
    // What the store's open answers for it.
    return std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(store::unsupported_schema(kNewer)));
  }
};

TEST_F(FailedStore, StorageStateStillAnswersAndEveryOtherCommandReportsTheFailure) {
  const auto state = call("storage_state");
  ASSERT_TRUE(state.ok) << state.text;
  // The ordered variant keeps members as they were written; plain json would sort the keys and
  // hide a changed order.
  const auto report = nlohmann::ordered_json::parse(state.text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "error", "search_available", "search_ready",
                                            "search_pending_sessions", "search_total_sessions",
                                            "search_error", "failure"}));
  EXPECT_EQ(report["available"], false);
  EXPECT_EQ(report["error"], "Transcript storage is unavailable: " + failure_);
  // With no readable store the counts fall back to zero, and the failure is told in `error` and
  // `failure`, not in `search_error`.
  EXPECT_EQ(report["search_pending_sessions"], 0);
  EXPECT_EQ(report["search_error"], nullptr);
  EXPECT_EQ(report["failure"]["reason"], "schema_newer_than_app");
  EXPECT_EQ(report["failure"]["schema_found"], kNewer);
  EXPECT_EQ(report["failure"]["schema_expected"], store::schema::kCurrentVersion);
  // Only the type is checked, so the wording of the details stays free to change.
  EXPECT_TRUE(report["failure"]["details"].is_string());

  // The same sentence that storage_state gives as its `error`, here as the refusal of the other
  // commands.
  const auto unavailable = rejected("Transcript storage is unavailable: " + failure_);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"search_transcript", R"({"query":"budget"})"},
      {"recent_sessions", "{}"},
      {"meeting_people", "{}"},
      // The storage failure comes before the command's own checks of title and labels.
      {"rename_session", R"({"sessionId":1,"title":"  "})"},
      {"session_labels", R"({"sessionId":1})"},
      {"set_session_labels", R"({"sessionId":1,"labels":["  "]})"},
      {"session_label_counts", "{}"},
      {"session_months", "{}"},
      {"rename_session_speaker", R"({"sessionId":1,"speaker":"Ann","name":""})"},
      {"edit_session_utterance", R"({"sessionId":1,"stableIds":[],"text":""})"},
      {"replace_session_text", R"({"sessionId":1,"find":"","replace":""})"},
      {"delete_session", R"({"sessionId":1})"},
      {"session_transcript", R"({"sessionId":1})"},
      {"saved_session_summary", R"({"sessionId":1})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), unavailable) << name;

  // The one exception: a passage without a speaker is refused before the store is looked at.
  EXPECT_EQ(call("rename_session_speaker", R"({"sessionId":1,"speaker":null,"name":"Ann"})"),
            rejected("This passage has no identified speaker. Only a real speaker label can be renamed."));
}

}  // namespace
}  // namespace corvalune::testing
