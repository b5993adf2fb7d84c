// Live assistance through the commands: the state a new start reports, the mode argument's refusals, a
// running summary over the recent transcript and over closed spans (reused while unchanged), agenda
// tracking, a pass discarded when the mode changes under it, a failing model shown in `detail` and
// retried by the next pass, the pacing rule on a manual clock, and the end of a recording.

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "support/descriptors.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;
using Reply = ScriptedModel::Reply;

class LiveAssistance : public SummaryCommandFixture {
 protected:
  // Waits until the manager has nothing queued or running.
  void settle() { ASSERT_TRUE(live_->wait_idle(20s)); }
};

TEST_F(LiveAssistance, ANewStartReportsEverythingOff) {
  EXPECT_EQ(call("summary_state").text,
            R"({"mode":"off","text":"","spans":0,"running":false,"enabled":false,"detail":null,"updated_ms":null,)"
            R"("agenda":null,"agenda_enabled":false})");
}

TEST_F(LiveAssistance, TheModeArgumentIsChecked) {
  const std::vector<std::tuple<nlohmann::json, std::string, std::string>> cases = {
      {{{"mode", "both"}},
       "invalid args `mode` for command `set_live_assistance`: unknown variant `both`, expected one of "
       "`off`, "
       "`summary`, `agenda`",
       "invalid_argument"},
      {{{"mode", "Summary"}},
       "invalid args `mode` for command `set_live_assistance`: unknown variant `Summary`, expected one of "
       "`off`, "
       "`summary`, `agenda`",
       "invalid_argument"},
      {nlohmann::json::object(),
       "invalid args `mode` for command `set_live_assistance`: command set_live_assistance missing required "
       "key mode",
       "missing_argument"},
  };
  for (const auto& [args, error, code] : cases) {
    EXPECT_EQ(call("set_live_assistance", args), lib::testing::rejected(error, code)) << args.dump();
  }
  EXPECT_EQ(live_->mode(), summary::LiveAssistanceMode::off);
}

TEST_F(LiveAssistance, ASummaryPassOverTheRecentTranscript) {
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann moves the launch to May [T1]"});
  // Without a recording nothing runs, but the mode is on.
  auto state = ok_json("set_live_assistance", {{"mode", "summary"}});
  EXPECT_EQ(state["mode"], "summary");
  EXPECT_EQ(state["enabled"], true);
  settle();
  EXPECT_TRUE(model_->requests().empty());

  ASSERT_TRUE(ok_json("set_live_assistance", {{"mode", "off"}})["enabled"] == false);
  speak("u1", "We move the launch to May.", 1000, 4000);
  speak("u2", "Agreed.", 5000, 6000, "Bo");
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();

  state = ok_json("summary_state");
  EXPECT_EQ(state["text"], "## Decisions\n- Ann moves the launch to May [#1000]");
  EXPECT_EQ(state["spans"], 0);
  EXPECT_EQ(state["detail"], nullptr);
  EXPECT_EQ(state["updated_ms"], kNowMillis);
  EXPECT_EQ(state["agenda"], nullptr);
  ASSERT_FALSE(summary_events().empty());
  EXPECT_EQ(summary_events().back(), state);
  ASSERT_EQ(requests_of("summary-reduce"), 1u);
  EXPECT_EQ(requests_of("summary-map"), 0u);
  const auto reduce = model_->requests().back();
  EXPECT_EQ(reduce.consumer, "summary");
  EXPECT_EQ(reduce.priority, "background");
  EXPECT_EQ(reduce.max_tokens, 512u);
  EXPECT_TRUE(reduce.system.starts_with("You are given summaries of consecutive spans of one meeting")) << reduce.system;
  EXPECT_NE(reduce.user.find("Speakers in the recent transcript: Ann, Bo\n\nMost recent transcript, not yet covered by "
                             "a span:\n"),
            std::string::npos)
      << reduce.user;
  EXPECT_TRUE(reduce.user.ends_with("\n\nWrite the running summary.")) << reduce.user;
  // The model was kept loaded for the consumer twice: when the mode was switched on with a recording
  // open, and by the pass itself; the switch without a recording asked for nothing.
  std::size_t retained = 0;
  for (const auto& command : model_->commands())
    retained += command.value("command", "") == "llm_retain" && command.value("consumer", "") == "summary";
  EXPECT_EQ(retained, 2u);
}

TEST_F(LiveAssistance, ClosedSpansAreCondensedOnceAndReused) {
  model_->add(Reply{.stage = "summary-map", .text = "## Decisions\n- Ann set the budget [T1]"});
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann set the budget [#0]\n- Bo agrees [T1]"});
  speak("u1", "The budget is ten.", 0, 5000);
  speak("u2", "I agree with that.", 640'000, 645'000, "Bo");  // 10 min 40 s: span 0 has closed
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();
  auto state = ok_json("summary_state");
  EXPECT_EQ(state["spans"], 1);
  EXPECT_EQ(state["text"], "## Decisions\n- Ann set the budget [#0]\n- Bo agrees [#640000]");
  ASSERT_EQ(requests_of("summary-map"), 1u);
  const auto requests = model_->requests();
  const auto map = *std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.id.starts_with("summary-map-"); });
  EXPECT_EQ(map.max_tokens, 360u);
  EXPECT_NE(map.user.find("Transcript, minutes 0-10:\n\n"), std::string::npos) << map.user;
  EXPECT_TRUE(map.user.ends_with("\n\nSummarize this span.")) << map.user;
  EXPECT_NE(requests.back().user.find("Span 0 (minutes 0-10):\n## Decisions\n- Ann set the budget [#0]\n\n"),
            std::string::npos)
      << requests.back().user;

  // Another pass with span 0 unchanged asks only for the merge.
  speak("u3", "Then we ship.", 650'000, 652'000, "Bo");
  live_->spawn_pass();
  settle();
  EXPECT_EQ(requests_of("summary-map"), 1u);
  EXPECT_EQ(requests_of("summary-reduce"), 2u);
}

TEST_F(LiveAssistance, AgendaModeTracksTheAgendaAndNeedsOne) {
  speak("u1", "Let us start with hiring.", 0, 3000);
  // No expected agenda items: nothing is asked, though the mode reads as enabled.
  auto state = ok_json("set_live_assistance", {{"mode", "agenda"}});
  settle();
  EXPECT_EQ(state["agenda_enabled"], true);
  EXPECT_TRUE(model_->requests().empty());

  ok_json("set_live_assistance", {{"mode", "off"}});
  agenda_ = "- Hiring\n- Budget";
  model_->add(Reply{.stage = "summary-agenda-reduce", .text = "- Hiring is under way\n- Budget is still open"});
  ok_json("set_live_assistance", {{"mode", "agenda"}});
  settle();
  state = ok_json("summary_state");
  EXPECT_EQ(state["text"], "");
  EXPECT_EQ(state["agenda"], "- Hiring is under way\n- Budget is still open");
  const auto reduce = model_->requests().back();
  EXPECT_EQ(reduce.max_tokens, 220u);
  EXPECT_TRUE(reduce.user.starts_with("Agenda (unspoken guidance, never transcript evidence):\n\n- Hiring\n- Budget\n\n"))
      << reduce.user;
  EXPECT_TRUE(reduce.user.ends_with("How is the meeting tracking its agenda?")) << reduce.user;
}

TEST_F(LiveAssistance, APassIsDiscardedWhenTheModeChangesUnderIt) {
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Too late [T1]", .delay = 1500ms});
  speak("u1", "We decide later.", 0, 3000);
  ok_json("set_live_assistance", {{"mode", "summary"}});
  ASSERT_TRUE(eventually([&] { return requests_of("summary-reduce") == 1; }));
  EXPECT_EQ(ok_json("summary_state")["running"], true);
  const std::size_t events_before = summary_events().size();

  // Agenda mode resets the state at once; with no agenda, the pass that follows asks nothing.
  const auto switched = ok_json("set_live_assistance", {{"mode", "agenda"}});
  EXPECT_EQ(switched["mode"], "agenda");
  EXPECT_EQ(switched["text"], "");
  settle();
  const auto state = ok_json("summary_state");
  EXPECT_EQ(state["agenda"], nullptr);
  EXPECT_EQ(state["spans"], 0);
  EXPECT_EQ(state["updated_ms"], nullptr);
  EXPECT_EQ(state["running"], false);
  // The stale pass wrote nothing and announced nothing.
  for (std::size_t i = events_before; i < summary_events().size(); ++i)
    EXPECT_EQ(summary_events()[i].dump().find("Too late"), std::string::npos);
  EXPECT_EQ(requests_of("summary-reduce"), 1u);
}

TEST_F(LiveAssistance, AFailingModelIsShownAndTheNextPassTriesAgain) {
  speak("u1", "We pick the vendor.", 0, 3000);
  model_->add(Reply{.stage = "summary-reduce", .error = "The model crashed."});
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();
  auto state = ok_json("summary_state");
  EXPECT_EQ(state["detail"], "The model crashed.");
  EXPECT_EQ(state["text"], "");
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(summary_events().back()["detail"], "The model crashed.");

  model_.reset();
  model_ = std::make_unique<ScriptedModel>(bridge_);
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann picks the vendor [T1]"});
  live_->spawn_pass();
  settle();
  state = ok_json("summary_state");
  EXPECT_EQ(state["detail"], nullptr);
  EXPECT_EQ(state["text"], "## Decisions\n- Ann picks the vendor [#0]");
}

TEST_F(LiveAssistance, ThePacingRuleSpacesPassesByTranscriptGrowthAndTime) {
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann opens [T1]"});
  speak("u1", "Hello all.", 0, 3000);
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();
  ASSERT_EQ(requests_of("summary-reduce"), 1u);

  // The first growth after a reset only starts the clock; 45 seconds later growth starts a pass.
  live_->transcript_grew(2);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 1u);
  clock_.advance(44'999ms);
  live_->transcript_grew(3);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 1u);
  clock_.advance(1ms);
  live_->transcript_grew(3);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 2u);
  // No growth since that pass: time alone starts nothing.
  clock_.advance(60'000ms);
  live_->transcript_grew(3);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 2u);
  live_->transcript_grew(4);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 3u);
  // With the mode off, growth starts nothing.
  ok_json("set_live_assistance", {{"mode", "off"}});
  clock_.advance(60'000ms);
  live_->transcript_grew(100);
  live_->transcript_grew(200);
  clock_.advance(60'000ms);
  live_->transcript_grew(300);
  settle();
  EXPECT_EQ(requests_of("summary-reduce"), 3u);
}

TEST_F(LiveAssistance, TheEndOfARecordingSwitchesItOff) {
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann opens [T1]"});
  speak("u1", "Hello all.", 0, 3000);
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();
  live_->end_of_recording();
  const auto last = summary_events().back();
  EXPECT_EQ(last["mode"], "off");
  EXPECT_EQ(last["text"], "");
  EXPECT_EQ(last["updated_ms"], nullptr);
  EXPECT_EQ(ok_json("summary_state"), last);
}

// The worker sleeps until its next pass with no time-out of its own: a stop must still wake and end it.
TEST_F(LiveAssistance, AStopEndsTheWorkerWaitingForItsNextPass) {
  model_->add(Reply{.stage = "summary-reduce", .text = "## Decisions\n- Ann opens [T1]"});
  speak("u1", "Hello all.", 0, 3000);
  ok_json("set_live_assistance", {{"mode", "summary"}});
  settle();
  const ThreadWatch worker("live-assistance");
  ASSERT_TRUE(worker.found()) << "the worker is not waiting";
  live_->stop();
  // Joined; the kernel lets the thread's entry go right after.
  EXPECT_TRUE(eventually([&] { return !worker.sleeps(); })) << "the worker is still there";
  live_->spawn_pass();
  EXPECT_EQ(requests_of("summary-reduce"), 1u);
}

}  // namespace
}  // namespace corvalune::testing
