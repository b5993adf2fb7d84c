// The output reader through the real stand-in: odd lines, the replies it answers itself, the stop
// progress it counts, and the requests it fails when the service goes away.

#include "sidecar/reader.h"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "search/embedding/embed.h"
#include "sidecar_fixture.h"

namespace corvalune::testing {
namespace {

using sidecar::Phase;
using std::chrono::seconds;

class ReaderTest : public SidecarFixture {
 protected:
  // Indexing the map creates the promise for this id, and its future is taken under the same lock,
  // so the reader cannot see a half-made entry. Use an id once per test, since a promise gives out
  // only one future.
  std::future<Result<void>> expect_speaker_name(std::uint64_t id) {
    auto registered =
        sidecar_->pending_speaker_names.with_locked([&](auto& pending) { return pending[id].get_future(); });
    return registered;
  }

  // Wraps the text as a JSON string, so even a malformed line travels inside a well-formed
  // scenario entry. dump() throws on text that is not UTF-8, so such a line cannot be scripted
  // this way and is requested through the environment instead.
  static std::string raw(const std::string& line, int after_ms = 0) {
    return nlohmann::json{{"after_ms", after_ms}, {"raw", line}}.dump();
  }

  // Whether some published state carried the label (later events may have replaced it since).
  bool shown(const std::string& label) {
    for (const auto& state : states()) {
      if (state["label"] == label) return true;
    }
    return false;
  }

  // An empty optional means no answer was obtained, while a failed Result inside it is an answer
  // that reports an error. The deadline is counted afresh on each call.
  std::optional<Result<std::vector<float>>> embedding(const std::string& id) {
    return app_.embedder.wait(id, std::chrono::steady_clock::now() + seconds(20));
  }
};

TEST_F(ReaderTest, OddLinesAreReadLoggedWithoutTheirContentOrSkipped) {
  use_scenario({raw("plain words that are not JSON"), raw("[\"notice\",\"an array line\"]"),
                raw("  {\"event\":\"notice\",\"text\":\"Spaced notice\"}\r"),
                raw("{\"event\":\"notice\",\"text\":\"after the odd lines\"}", 20)});
  app_.environment.set("CORVALUNE_CAPTURE_NON_UTF8", "1");
  app_.environment.set("CORVALUNE_CAPTURE_HUGE", "1000000");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(launch(), Result<bool>(true));
  // wait_for looks only at the current snapshot, so this label has to be seen before listen()
  // brings events that replace it.
  ASSERT_TRUE(wait_for([](const auto& s) { return s.label.size() > 1'000'000; }));  // the huge notice
  ASSERT_TRUE(listen());
  ASSERT_TRUE(wait_for([](const auto& s) { return s.label == "after the odd lines"; }));
  EXPECT_TRUE(shown("Spaced notice"));
  // Capture ends only after the last scripted label has appeared, so the log entries for the
  // earlier lines are already in it.
  const std::string logged = ::testing::internal::GetCapturedStderr();

  // The count is the length of the first scripted line: "plain words that are not JSON" has 29
  // characters, one byte each.
  EXPECT_NE(logged.find("[corvalune] unparsed sidecar line: 29 bytes\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" bytes (not UTF-8)\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("plain words"), std::string::npos);  // service output may be meeting content
  EXPECT_EQ(logged.find("invalid UTF-8"), std::string::npos);
  // The non-UTF-8 line ended nothing: the same process is still there, never restarted.
  EXPECT_EQ(sidecar_->restart_attempts.load(), 0u);
  EXPECT_EQ(state_->snapshot().phase, Phase::listening);
}

TEST_F(ReaderTest, GarbageBetweenEveryLineStillReachesReady) {
  app_.environment.set("CORVALUNE_CAPTURE_GARBAGE", "1");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[corvalune] unparsed sidecar line: 42 bytes\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("stand-in garbage"), std::string::npos);
}

TEST_F(ReaderTest, SpeakerNameAndEmbeddingRepliesGoToTheirWaiters) {
  use_scenario({raw(R"({"event":"speaker_name_result","request_id":8,"state":"failed"})"),
                raw(R"({"event":"speaker_name_result","request_id":"9","state":"saved"})"),
                raw(R"({"event":"embed_result","id":"partial","vectors":"AAAAAAAA"})"),
                raw(R"({"event":"embed_result","id":"two","vectors":"AACAPwAAAEA="})"),
                raw(R"({"event":"embed_result","id":"bad","vectors":"AA*A"})"),
                raw(R"({"event":"embed_result","id":"none"})"),
                raw(R"({"event":"embed_error","id":"error"})"),
                raw(R"({"event":"embed_result","id":"nobody","vectors":"AACAPw=="})")});
  for (const char* id : {"partial", "two", "bad", "none", "error"}) {
    ASSERT_TRUE(app_.embedder.register_request(id));
  }
  auto saved = expect_speaker_name(7);
  auto refused = expect_speaker_name(8);
  auto by_text_id = expect_speaker_name(9);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(sidecar::send_command(
      *sidecar_,
      nlohmann::json{{"command", "name_speaker"}, {"request_id", 7}, {"speaker", "S1"}, {"name", "Ana"}}));
  // get() would block forever if the reply were lost, so the bounded wait comes first and turns
  // that into a test failure.
  ASSERT_EQ(saved.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(saved.get());

  ASSERT_TRUE(listen());
  ASSERT_EQ(refused.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(refused.get(), Result<void>(fail(uncoded, "The voice profile was not saved.")));
  EXPECT_EQ(embedding("partial"),
            Result<std::vector<float>>(fail(uncoded, "the capture service returned a partial vector")));
  EXPECT_EQ(embedding("two"), Result<std::vector<float>>(std::vector<float>{1.0f, 2.0f}));
  // Both levels are checked before error() is read: the optional must hold an answer, and that
  // answer must be a failure. Only the start of the text is compared, as the detail after the
  // colon varies with the decoding error.
  auto bad = embedding("bad");
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().text().starts_with("the capture service returned unreadable vectors: ")) << bad->error();
  EXPECT_EQ(embedding("none"), Result<std::vector<float>>(fail(uncoded, "the capture service returned no vectors")));
  EXPECT_EQ(embedding("error"), Result<std::vector<float>>(fail(uncoded, "the capture service could not embed")));
  EXPECT_FALSE(app_.embedder.wait("nobody", std::chrono::steady_clock::now()));  // never created

  // A reply whose id is text answers nobody; the waiter is still waiting when the service goes away.
  EXPECT_EQ(by_text_id.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST_F(ReaderTest, RequestsFailAtOnceWhenTheServiceDies) {
  // No reply is scripted for either waiter, so only the exit can complete them. At the fixture's
  // speed of 20, the 200 ms delay lasts about 10 ms.
  use_scenario({R"({"after_ms":200,"control":"exit","code":1})"});
  auto waiting = expect_speaker_name(3);
  ASSERT_TRUE(app_.embedder.register_request("lost"));
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_EQ(waiting.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Result<void>(fail(uncoded, std::string(sidecar::kSpeakerNameLostText))));
  EXPECT_EQ(embedding("lost"),
            Result<std::vector<float>>(fail(uncoded, "The capture service stopped before answering.")));
}

TEST_F(ReaderTest, OnlyStopProgressOfTheCurrentStopIsCounted) {
  use_scenario(
      {R"({"when":"stop","after_ms":0,"event":{"event":"stop_progress","request_id":99,"text":"Another stop's progress"}})",
       R"({"when":"stop","after_ms":20,"event":{"event":"notice","text":"finishing"}})"});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  // The service was ready before listening too, so without this wait the later wait for ready
  // could be met by the old state, before the stop had done anything.
  ASSERT_TRUE(wait_for([](const auto& s) { return s.phase == Phase::listening; }));
  // The id is stored before the command goes out, because progress for stop 4 could otherwise
  // arrive while the reader still compares against an older id.
  sidecar_->stop_request_id.store(4);
  ASSERT_TRUE(sidecar::write_json_command(*sidecar_, nlohmann::json{{"command", "stop"}, {"request_id", 4}}));
  // The stand-in's own progress carries id 4; the scripted one 99 is shown but not counted.
  ASSERT_TRUE(wait_for([](const auto& s) { return s.phase == Phase::ready; }));
  EXPECT_TRUE(shown("Another stop's progress"));
  EXPECT_EQ(sidecar_->stop_acknowledged_id.load(), 4u);
  // Two progress events arrive, with ids 99 and 4, and only the second matches the stored id, so
  // the count is 1 and not 2.
  EXPECT_EQ(sidecar_->stop_progress_count.load(), 1u);
}

}  // namespace
}  // namespace corvalune::testing
