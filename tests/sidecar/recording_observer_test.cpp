// A subsystem that follows recordings hears a recording's life from the capture service bridge, through
// the real stand-in: started (and may name the recording), the transcript growing, the recording closed
// with its id, listening ended.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "recording_events/observer.h"
#include "sidecar/component.h"
#include "sidecar/listening.h"
#include "sidecar_fixture.h"
#include "store/store_handle.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

class Follower final : public recording_events::RecordingObserver {
 public:
  void recording_started(recording_events::RecordingStart& start) override {
    note("started");
    start.title = "Named by a follower";
  }
  void transcript_grew(std::uint64_t) override { note("grew"); }
  void recording_ending() override { note("ending"); }
  void listening_ended() override { note("ended"); }
  void recording_saved(std::optional<std::int64_t> id) override {
    note("saved " + (id ? std::to_string(*id) : std::string("none")));
  }

  // Returns a copy made under the lock, so a caller can search it while callbacks go on adding
  // entries.
  std::vector<std::string> heard() {
    return heard_.with_locked([](std::vector<std::string>& all) { return all; });
  }

 private:
  void note(std::string what) {
    heard_.with_locked([&](std::vector<std::string>& all) { all.push_back(std::move(what)); });
  }
  base::Guarded<std::vector<std::string>> heard_;
};

class RecordingObserverTest : public SidecarFixture {
 protected:
  // The application's bridge with `follower_` in place of the application's own followers; kept until
  // TearDown has stopped the process whose reader uses it.
  sidecar::Services& follow() {
    capture_.emplace(view_of<sidecar::kServicesModule>(app_).capture);
    // The list holds a plain pointer, so the follower has to outlive its use by the bridge. Being
    // declared before capture_, it is also destroyed after it.
    capture_->observers = {&follower_};
    return *capture_;
  }

  // Gives nullopt for a missing row, a failed step and a null title alike, so a test can rely only
  // on a title that is present.
  std::optional<std::string> title(std::int64_t recording) {
    auto db = store_->connection();
    auto statement = (*db)->prepare("SELECT title FROM sessions WHERE id = ?1");
    base::ignore_failure(statement->bind(1, recording), "an unbound id finds no row");
    if (!statement->step().value_or(false)) return std::nullopt;
    return statement->column_optional_text(0);
  }

  Follower follower_;
  std::optional<sidecar::Services> capture_;
};

TEST_F(RecordingObserverTest, HearsARecordingsLifeInOrder) {
  use_scenario({
      R"({"after_ms":0,"event":{"event":"utterance","id":"a","index":0,"text":"First line.","source":"system","start_ms":0,"end_ms":900}})",
      R"({"after_ms":0,"event":{"event":"utterance","id":"b","index":1,"text":"Second line.","source":"microphone","start_ms":1000,"end_ms":1900}})",
      R"({"when":"stop","after_ms":50,"event":{"event":"transcript","speakers_pending":false,"partial_text":"","source":"system","utterances":[{"id":"a","index":0,"text":"First line.","source":"system","start_ms":0,"end_ms":900},{"id":"b","index":1,"text":"Second line.","source":"microphone","start_ms":1000,"end_ms":1900}]}})",
  });
  Follower& follower = follower_;
  sidecar::Services& capture = follow();
  // Calls the bridge directly because the fixture's launch() would pass the application's own
  // services, and the follower would hear nothing.
  ASSERT_EQ(sidecar::launch(*sidecar_, capture, state_), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(eventually([&] {
    auto heard = follower.heard();
    return std::count(heard.begin(), heard.end(), "grew") >= 2;
  }));
  // Read before the stop, since afterwards the recording is closed and no longer in progress.
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);
  ASSERT_TRUE(sidecar::stop_listening(capture, *state_, *sidecar_));
  const std::string saved = "saved " + std::to_string(*recording);
  // Waits for both final entries because either alone could be seen while the other is still to
  // come; their order relative to each other is not checked.
  ASSERT_TRUE(eventually([&] {
    auto heard = follower.heard();
    return std::find(heard.begin(), heard.end(), saved) != heard.end() &&
           std::find(heard.begin(), heard.end(), "ended") != heard.end();
  }));

  const auto heard = follower.heard();
  EXPECT_EQ(heard.front(), "started");
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "started"), 1);
  // Gives the index of the first match, or the list's size when there is none. For started, grew,
  // grew, ending, saved, ended the checks compare 1 < 3 and 3 < 4. A missing "ending" would pass
  // the first check but fail the second, as the saved entry is known to be there.
  const auto at = [&](const std::string& what) {
    return std::find(heard.begin(), heard.end(), what) - heard.begin();
  };
  EXPECT_LT(at("grew"), at("ending"));
  EXPECT_LT(at("ending"), at(saved));
  // The title a follower gave the start is the recording's.
  EXPECT_EQ(title(*recording), std::optional<std::string>("Named by a follower"));
}

}  // namespace
}  // namespace corvalune::testing
