// The speech-acts pass over a finished recording, as the workflow analysis runs it with its own model
// client (the scripted model behind the language model bridge): the windows and their prompts, the checks
// every verdict passes, how cited sentences and context turns become links, the window records, and the
// stop rule for a failing model.

#include "workflow_analysis/speech_acts.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory/acts/pass.h"
#include "memory/acts/texts.h"
#include "role_workflows/model_client.h"
#include "support/failure_text.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Reply = ScriptedModel::Reply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A verdict entry of a reply.
json verdict(const std::string& starts, const std::string& act, std::vector<std::string> responds_to = {},
             std::vector<std::string> replaces = {}) {
  // Empty lists still become empty JSON arrays, so the entry has all four fields. A reply with a
  // missing field has to be written as raw JSON instead.
  return json{{"starts", starts}, {"act", act}, {"responds_to", responds_to}, {"replaces", replaces}};
}

// "none" for S1..S7, with empty starts (which always match): answers any window of one-sentence rows.
std::string nothing_to_classify() {
  json reply = json::object();
  // Seven ids cover a full window. Ids that a shorter window did not ask for are ignored, so the
  // same reply also completes a window holding only S1.
  for (int i = 1; i <= 7; ++i) reply["S" + std::to_string(i)] = verdict("", "none");
  return reply.dump();
}

// Calls the pass directly on the fixture's store and bridge; the run queue that the fixture also
// sets up takes no part. Results are read back from the database with plain SQL, so the tests
// check what was stored and not only what was returned.
class SpeechActs : public WorkflowFixture {
 protected:
  // The number in the result follows the requests sent, not the windows: three windows answered at
  // the first try give 3, and a single window asked twice gives 2.
  Result<std::uint64_t> classify(std::int64_t recording) {
    auto model = role_workflows::bridge_model(bridge_, std::make_shared<role_workflows::RunHandle>());
    return workflow_analysis::speech_act_pass()(*store_, *model, recording);
  }
  // Replies to the requests of one recording (and window, when given).
  void answer(std::int64_t recording, std::string text, std::optional<int> window = std::nullopt) {
    // Request ids begin with "memory-acts-", the recording, a dash, the window and another dash.
    // The closing dash matters: without it, a reply meant for recording 1 would also fit recording
    // 12. An added reply is not used up, so one call here serves several windows and their second
    // attempts.
    std::string stage = "memory-acts-" + std::to_string(recording) + "-";
    if (window) stage += std::to_string(*window) + "-";
    model_->add(Reply{.stage = stage, .text = std::move(text)});
  }
  // Returns the first column of each row as text, so a query has to join what it wants into one
  // column. A failing step ends the loop just as the last row does.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto db = store_->connection();
    EXPECT_TRUE(db);
    auto statement = (*db)->prepare(sql);
    EXPECT_TRUE(statement) << sql;
    while (statement && statement->step().value_or(false)) out.push_back(statement->column_text(0));
    return out;
  }
  // One line per window: index, first and last row, outcome, attempts, facts, detail. Window 0
  // over rows 0 to 6, answered at once with no acts, reads "0 0-6 complete 1 0 "; the space at the
  // end stays because the detail is empty.
  std::vector<std::string> windows(std::int64_t recording) {
    return rows(
        "SELECT window_index||' '||first_row||'-'||last_row||' '||outcome||' '||attempts||' '||facts||' "
        "'||detail "
        "FROM memory_enrichment_windows WHERE pass='acts' AND session_id=" +
        std::to_string(recording) + " ORDER BY window_index");
  }
  // Row i has stable id "u" plus i, the text "Line i." and Dana as speaker when i is even, Sam
  // when odd. Each row is a single sentence, so the S and T ids of a prompt can be worked out from
  // row numbers.
  std::vector<Said> numbered(int count) {
    std::vector<Said> lines;
    for (int i = 0; i < count; ++i)
      lines.push_back(
          {"u" + std::to_string(i), i % 2 ? "Sam" : "Dana", "Line " + std::to_string(i) + ".", i * 1000});
    return lines;
  }
};

// In these cases an ASCII mark cuts only before white space, so "3.5" and "e.g.x" stay whole,
// while the Chinese marks cut without any. A period after one or two digits does not cut ("10.",
// "3."), but after "2024." it does. Semicolons and line breaks never cut here, and blank text
// gives no sentence.
TEST_F(SpeechActs, SentencesAreCutAtSentenceEndsButNotAfterShortNumbers) {
  const struct {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"Meet at 10. Then we decide.", {"Meet at 10. Then we decide."}},
      {"It costs 3.5 now! Really?", {"It costs 3.5 now!", "Really?"}},
      {"We shipped in 2024. done. Next", {"We shipped in 2024.", "done.", "Next"}},
      {"1. Budget; 3. März", {"1. Budget; 3. März"}},
      {"Wait\u2026 what? OK", {"Wait\u2026", "what?", "OK"}},
      {"first line\nsecond line; still one.", {"first line\nsecond line; still one."}},
      {"好的。我们明天见！真的？", {"好的。", "我们明天见！", "真的？"}},
      {"e.g.x is fine", {"e.g.x is fine"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument of window_sentences is the index of the first row to classify. Row 0 is
    // context and gives no sentence, yet rows are still counted from the start of the vector, so
    // each sentence reports row 1.
    std::vector<store::UtteranceRow> window(2);
    window[0].text = "context only.";
    window[1].text = c.text;
    std::vector<std::string> texts;
    for (const auto& sentence : memory::acts::window_sentences(window, 1)) {
      EXPECT_EQ(sentence.row, 1u);
      texts.push_back(sentence.text);
    }
    EXPECT_EQ(texts, c.sentences);
  }
  // Keeps the first three words in lower case with outer punctuation removed; the apostrophe
  // inside "let's" stays, and a word made only of dashes disappears.
  EXPECT_EQ(memory::acts::leading_words("  Good, let's   do that."), "good let's do");
  EXPECT_EQ(memory::acts::leading_words("\u00bbÜBER\u00ab -- alles"), "über alles");
  // Drops spaces and punctuation altogether, so "lets" and "let's" fold to the same letters.
  EXPECT_EQ(memory::acts::alnum_fold("Good, lets do"), "goodletsdo");
  // Pins the lengths of both prompt texts: an edit that changes either length must change the
  // number here too.
  EXPECT_EQ(memory::acts::kSystemPrompt.size(), 3163u);
  EXPECT_EQ(memory::acts::kRetryNotice.size(), 137u);
}

// Fifteen rows split into 0-6, 7-13 and 14 alone. Context is the three rows before the window:
// none for the first, rows 4 to 6 for the second, rows 11 to 13 for the third.
TEST_F(SpeechActs, WindowsOfSevenRowsWithThreeRowsOfContextAreEachRecordedOnce) {
  const auto id = add_recording("Standup", numbered(15));
  answer(id, nothing_to_classify());

  auto made = classify(id);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, 3u);
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].id, StartsWith("memory-acts-" + std::to_string(id) + "-0-0-0"));
  EXPECT_EQ(requests[0].system, memory::acts::kSystemPrompt);
  EXPECT_EQ(requests[0].max_tokens, 336u);
  EXPECT_THAT(requests[0].user, StartsWith("Context turns:\n(none)\n\nSentences:\nS1 (Dana): Line 0.\n"));
  EXPECT_EQ(
      requests[1].user,
      "Context turns:\nT1 (Dana): Line 4.\nT2 (Sam): Line 5.\nT3 (Dana): Line 6.\n\nSentences:\n"
      "S1 (Sam): Line 7.\nS2 (Dana): Line 8.\nS3 (Sam): Line 9.\nS4 (Dana): Line 10.\nS5 (Sam): Line 11.\n"
      "S6 (Dana): Line 12.\nS7 (Sam): Line 13.\n\nClassify these S ids: S1, S2, S3, S4, S5, S6, S7");
  EXPECT_THAT(requests[2].user, StartsWith("Context turns:\nT1 (Sam): Line 11.\n"));
  // The token limit depends on the number of sentences but is not proportional to it: seven get
  // 336, while one gets 128, far more than a seventh of that.
  EXPECT_EQ(requests[2].max_tokens, 128u);
  // The schema requires exactly the ids asked in this window, here the single sentence of row 14.
  EXPECT_EQ(requests[2].output_schema["required"], json::array({"S1"}));
  EXPECT_EQ(requests[2].output_schema["properties"]["S1"]["properties"]["act"]["enum"].size(), 11u);
  EXPECT_THAT(windows(id),
              ElementsAre("0 0-6 complete 1 0 ", "1 7-13 complete 1 0 ", "2 14-14 complete 1 0 "));

  // A second run finds every window recorded and asks nothing.
  made = classify(id);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 0u);
  EXPECT_EQ(model_->requests().size(), 3u);

  // A recording still in progress has no speech acts yet.
  const auto open = add_recording("Open", numbered(2), false);
  // The refusal is an error and not a count of 0, which is what a fully classified recording
  // returns.
  EXPECT_EQ(testing::failure_text(classify(open)), std::string(memory::acts::kNotFinalized));
}

TEST_F(SpeechActs, VerdictsBecomeActsWithTheirLinksResolvedToUtterances) {
  auto lines = numbered(8);
  lines[6].stable_id = "";  // no stable id: its sentences give no act and cannot be linked
  // Row 7 is alone in window 1, and its three sentences become S1 to S3. Rows 4 to 6 are its
  // context, so T1 is u4, T2 is u5 and T3 is the row without a stable id.
  lines[7].text = "Good, let's do that. Deal. Sorry, scratch that.";
  const auto id = add_recording("Pricing", lines);
  answer(id, nothing_to_classify(), 0);
  answer(id,
         json{{"S1", verdict("Good, lets do", "decision:adopted",
                             {"T1", "S1", "S2", "S9", "X1", "S0", "S", "T4", " ", "T3"})},
              {"S2", verdict("", "decision:adopted", {"T2", "T2", "T+1"}, {"S9"})},
              {"S3", verdict("Sorry", "decision:rejected", {}, {"T1"})},
              {"S9", verdict("ignored", "whatever")}}
             .dump(),
         1);

  ASSERT_TRUE(classify(id));
  // S1 cites ten ids: T1 becomes the link to u4, and the 5 refused equals the number of ids that
  // name nothing (S9, X1, S0, S, T4). For S2 the repeated T2 is linked once, "T+1" is read as T1,
  // and links keep the order cited. The unknown S9 in its replaces list is dropped without raising
  // the refused count.
  EXPECT_THAT(
      rows("SELECT stable_id||' '||kind||':'||state||' '||quote||' '||responds_to||' '||refused_links||' '||"
           "replaces||' '||window_index||' '||needs_context FROM memory_acts WHERE session_id=" +
           std::to_string(id) + " ORDER BY id"),
      ElementsAre(R"(u7 decision:adopted Good, let's do that. ["u4"] 5 [] 1 0)",
                  R"(u7 decision:adopted Deal. ["u5","u4"] 0 [] 1 0)",
                  R"(u7 decision:rejected Sorry, scratch that. [] 0 ["u4"] 1 0)"));
  EXPECT_THAT(rows("SELECT DISTINCT protocol FROM memory_acts"), ElementsAre(memory::acts::protocol()));
  EXPECT_EQ(memory::acts::protocol().size(), std::string_view("closed-dialogue-acts-v3:").size() + 64);
  // The verdict for S9 is not counted, and its unlisted act does not fail the window, because no
  // such sentence was asked about.
  EXPECT_THAT(windows(id), ElementsAre("0 0-6 complete 1 0 ", "1 7-7 complete 1 3 "));

  // Acts written against a transcript that has changed since are not stored.
  const std::int64_t revision = query_int(*store_,
                                          "SELECT source_revision FROM memory_session_versions WHERE "
                                          "session_id=" +
                                              std::to_string(id));
  auto stale =
      memory::acts::store_acts(*store_, id, revision - 1, 9, "p",
                               {{.stable_id = "u1", .kind = "risk", .state = "stated", .quote = "Line 1."}});
  // An outdated revision is no error: the call succeeds and reports that it stored 0 acts.
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 0);
  // The "Deal." act counts as already stored even though it now comes with another protocol, "p".
  auto again =
      memory::acts::store_acts(*store_, id, revision, 1, "p",
                               {{.stable_id = "u7", .kind = "decision", .state = "adopted", .quote = "Deal."},
                                {.stable_id = "u1", .kind = "risk", .state = "stated", .quote = "Line 1."}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);  // the act already stored is kept and not counted
}

TEST_F(SpeechActs, AnUnusableReplyIsAskedOnceMoreThenTheWindowFails) {
  const struct {
    const char* name;
    std::string reply;
    std::string failure;
  } cases[] = {
      {"omitted id", json{{"S1", verdict("Line 0", "none")}}.dump(), "reply omitted S2"},
      {"act outside the list",
       json{{"S1", verdict("Line 0", "none")}, {"S2", verdict("Line 1", "decision:approved")}}.dump(),
       "reply S2: act outside the closed list"},
      {"starts of another sentence",
       json{{"S1", verdict("Line 0", "none")}, {"S2", verdict("We decided to", "none")}}.dump(),
       "reply S2: verdict does not match its sentence"},
      {"missing field", R"({"S1":{"starts":"","act":"none","responds_to":[]},"S2":{}})",
       "reply S1: missing field `replaces`"},
      {"no object", "I cannot help with that.", "reply: no JSON object in reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add_recording("Call", numbered(2));
    answer(id, c.reply);
    // The scripted model's request log grows across all cases of this test, so each case compares
    // against the count before its own run.
    const auto before = model_->requests().size();
    auto made = classify(id);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, 2u);
    const auto requests = model_->requests();
    ASSERT_EQ(requests.size(), before + 2);
    // The second request carries the notice at the very end of its prompt.
    EXPECT_TRUE(requests.back().user.ends_with(memory::acts::kRetryNotice));
    EXPECT_THAT(windows(id), ElementsAre("0 0-1 failed 2 0 " + c.failure));
    EXPECT_EQ(query_int(*store_, "SELECT count(*) FROM memory_acts WHERE session_id=" + std::to_string(id)),
              0);
  }

  // A fenced reply, and one with prose around its object, are read.
  for (const std::string wrap : {"```json\n{}\n```", "Sure! {} Hope this helps."}) {
    const auto id = add_recording("Call", numbered(2));
    const std::string object =
        json{{"S1", verdict("Line 0", "risk:stated")}, {"S2", verdict("Line", "none")}}.dump();
    answer(id, wrap.substr(0, wrap.find("{}")) + object + wrap.substr(wrap.find("{}") + 2));
    ASSERT_TRUE(classify(id));
    EXPECT_THAT(windows(id), ElementsAre("0 0-1 complete 1 1 ")) << wrap;
  }
}

TEST_F(SpeechActs, ASecondWindowThatTheModelFailsEndsThePass) {
  const auto id = add_recording("Long call", numbered(22));
  // This reply goes to window 1 although the stage of the next one fits its requests as well.
  model_->add(Reply{.stage = "memory-acts-" + std::to_string(id) + "-1-", .text = "not json"});
  model_->add(Reply{.stage = "memory-acts-", .error = "the model crashed"});

  // Windows 0 and 2 fail in the model; window 1's unusable reply in between resets the count.
  auto made = classify(id);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().text(), StartsWith("speech acts model: model: "));
  // The 22 rows make four windows, the last holding only row 21, and each is asked twice. Window 2
  // starts the count again after the reset and window 3 is the second model failure in a row,
  // which ends the pass; window 3 is still recorded as failed first.
  EXPECT_EQ(model_->requests().size(), 8u);
  const auto recorded = windows(id);
  ASSERT_EQ(recorded.size(), 4u);
  for (const auto& line : recorded) EXPECT_THAT(line, ::testing::HasSubstr(" failed 2 0 "));
  EXPECT_THAT(recorded[1], ::testing::EndsWith("reply: no JSON object in reply"));
}

TEST_F(SpeechActs, AModelThatCannotAnswerNowFailsTheWindowAndThePassGoesOn) {
  // A retryable error: the bridge reports no model to answer for now.
  const auto id = add_recording("Call", numbered(2));
  model_->add(
      Reply{.stage = "memory-acts-" + std::to_string(id) + "-", .error = "model loading", .retryable = true});
  auto made = classify(id);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, 2u);
  // The second attempt is spent on a retryable error too, and the model's message is kept as the
  // window's detail.
  EXPECT_THAT(windows(id), ElementsAre("0 0-1 failed 2 0 model: model loading"));
}

}  // namespace
}  // namespace corvalune::testing
