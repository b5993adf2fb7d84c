// The misbehaviour knobs that tests of the application use: crash, hang, garbage, huge, non-UTF-8 and array
// lines, slow replies.

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/text.h"
#include "standin_process/standin_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// With exceptions switched off by the last argument, malformed text gives a discarded value
// instead of throwing. Any valid JSON counts as parsed, including a bare array.
bool parses(const std::string& line) {
  return !Json::parse(line, nullptr, false).is_discarded();
}

class CaptureStandInKnobs : public ::testing::Test {
 protected:
  // emplace() leaves a key that is already there, so a value given by the test wins over these
  // defaults. The helper does not wait for the ready event, because a crash knob such as
  // CRASH_AFTER=0 ends the process before any line is written.
  std::unique_ptr<StandIn> start(std::map<std::string, std::string> environment) {
    environment.emplace("CORVALUNE_DATA_DIR", dir_.path().string());
    environment.emplace("CORVALUNE_CAPTURE_SPEED", "1000");
    auto standin = StandIn::start(environment);
    EXPECT_TRUE(standin);
    return standin;
  }

  TempDir dir_;
};

TEST_F(CaptureStandInKnobs, CrashAfterAGivenNumberOfLines) {
  const struct {
    std::map<std::string, std::string> environment;
    std::size_t lines;
    int exit_code;  // -1: ended by `signal`
    int signal;
  } kCases[] = {
      {{{"CORVALUNE_CAPTURE_CRASH_AFTER", "3"}}, 3, 1, 0},
      {{{"CORVALUNE_CAPTURE_CRASH_AFTER", "5"}, {"CORVALUNE_CAPTURE_CRASH_CODE", "42"}}, 5, 42, 0},
      {{{"CORVALUNE_CAPTURE_CRASH_AFTER", "0"}}, 0, 1, 0},
      {{{"CORVALUNE_CAPTURE_CRASH_AFTER", "2"}, {"CORVALUNE_CAPTURE_CRASH_SIGNAL", "SIGKILL"}},
       2,
       -1,
       SIGKILL},
      {{{"CORVALUNE_CAPTURE_CRASH_AFTER", "2"}, {"CORVALUNE_CAPTURE_CRASH_SIGNAL", "abrt"}}, 2, -1, SIGABRT},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.lines);
    auto standin = start(item.environment);
    ASSERT_TRUE(standin);
    const auto status = standin->wait_status();
    ASSERT_TRUE(status);
    // An exit code of -1 selects the signal branch. In both branches the kind of ending is tested
    // first, since WEXITSTATUS and WTERMSIG mean something only for their own kind.
    if (item.exit_code >= 0) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == item.exit_code) << "wait status " << *status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == item.signal) << "wait status " << *status;
    }
    standin->wait_lines(item.lines + 1, 200ms);  // the output ends with the process
    EXPECT_EQ(standin->lines().size(), item.lines);
  }
}

TEST_F(CaptureStandInKnobs, HangStopsAnsweringAfterStartUp) {
  auto standin = start({{"CORVALUNE_CAPTURE_HANG", "1"}});
  ASSERT_TRUE(standin);
  ASSERT_TRUE(standin->next("state", [](const Json& e) { return e["state"] == "ready"; }));
  const auto lines_at_ready = standin->lines().size();
  standin->send(R"({"command":"audio_devices"})");
  standin->close_input();
  // Neither the command nor the end of input gets an answer: the process stays.
  EXPECT_FALSE(standin->wait_status(300ms));
  // Compared after the 300 ms wait above, so an answer arriving in that time would be counted.
  EXPECT_EQ(standin->lines().size(), lines_at_ready);
}

TEST_F(CaptureStandInKnobs, ScenarioCanFallSilentMidRecording) {
  auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", scenario_folder() + "/silent_mid_recording.jsonl"}});
  ASSERT_TRUE(standin);
  ASSERT_TRUE(standin->next("state", [](const Json& e) { return e["state"] == "ready"; }));
  standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
  ASSERT_TRUE(standin->next("utterance"));
  // The count below is only a fair baseline once the scenario has stopped playing. That moment is
  // announced on standard error, not as an event, so it has to be polled for.
  ASSERT_TRUE(eventually([&] { return standin->errors().find("going silent") != std::string::npos; }));
  const auto lines_when_silent = standin->lines().size();
  standin->send(R"({"command":"stop","request_id":1})");
  standin->close_input();
  EXPECT_FALSE(standin->wait_status(300ms));
  EXPECT_EQ(standin->lines().size(), lines_when_silent);
}

TEST_F(CaptureStandInKnobs, GarbageLinesComeBetweenEvents) {
  auto standin = start({{"CORVALUNE_CAPTURE_GARBAGE", "1"}});
  ASSERT_TRUE(standin);
  ASSERT_TRUE(standin->next("state", [](const Json& e) { return e["state"] == "ready"; }));
  const auto lines = standin->lines();
  std::size_t events = 0;
  std::size_t garbage = 0;
  for (const auto& line : lines) (parses(line) ? events : garbage) += 1;
  // Lines between n events fill n - 1 gaps: 7 events need at least 6 garbage lines. The ready
  // event has been seen, so `events` is at least 1 and the unsigned subtraction cannot wrap.
  EXPECT_GE(garbage, events - 1);
  EXPECT_GT(garbage, 0u);
  EXPECT_FALSE(parses(lines.at(1)));
}

TEST_F(CaptureStandInKnobs, OddLinesAfterReady) {
  auto standin = start({{"CORVALUNE_CAPTURE_HUGE", "1"},
                        {"CORVALUNE_CAPTURE_NON_UTF8", "1"},
                        {"CORVALUNE_CAPTURE_ARRAY", "1"}});
  ASSERT_TRUE(standin);
  // The lines are copied once this notice of more than 1,048,576 bytes has arrived, so the
  // non-UTF-8 and array lines must have been read by then to be counted.
  ASSERT_TRUE(standin->next("notice",
                            [](const Json& e) { return e["text"].get<std::string>().size() > 1024 * 1024; }));
  const auto lines = standin->lines();
  const auto huge =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.size() > 1024 * 1024; });
  ASSERT_NE(huge, lines.end());
  EXPECT_TRUE(Json::parse(*huge).is_object());
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !base::is_valid_utf8(l); }),
      1);
  // parses() has to come first: Json::parse(l) without the no-exceptions flag throws on a
  // malformed line, such as the non-UTF-8 one.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return parses(l) && Json::parse(l).is_array(); }),
            1);
}

TEST_F(CaptureStandInKnobs, SlowRepliesWaitAtLeastTheDelay) {
  auto standin = start({{"CORVALUNE_CAPTURE_SLOW_MS", "300"}});
  ASSERT_TRUE(standin);
  ASSERT_TRUE(standin->next("state", [](const Json& e) { return e["state"] == "ready"; }));
  const auto sent = std::chrono::steady_clock::now();
  standin->send(R"({"command":"audio_devices"})");
  ASSERT_TRUE(standin->next("audio_devices"));
  // The delay is real time, not divided by the speed of 1000 that start() sets, which would leave
  // 0.3 ms. Only the lower bound is checked, as a busy machine can make the reply later.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
}

}  // namespace
}  // namespace corvalune::testing
