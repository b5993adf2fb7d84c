// Closing an imported recording on a real store: the utterances' wall-clock times, the end time from the
// audio's duration or from the last utterance, and the refusals.

#include <gtest/gtest.h>

#include "recordings/recordings_fixture.h"
#include "sidecar/audio_import.h"
#include "sidecar/completion.h"

namespace corvalune::testing {
namespace {

namespace text = sidecar::audio_import_text;

class ImportedRecording : public RecordingsFixture {
 protected:
  // A recording row made the store's recording in progress, as an import's start leaves it.
  std::int64_t open_import(std::int64_t started_at, const std::vector<Line>& lines) {
    const auto id = add_recording(started_at, lines, false);
    store_->in_progress().recording.with_locked([&](std::optional<std::int64_t>& open) { open = id; });
    return id;
  }
  std::string ended_and_digest(std::int64_t id) {
    return texts_of(
               "SELECT COALESCE(ended_at - started_at, 'open') || '/' || COALESCE(import_digest, '-') FROM "
               "sessions WHERE id = " +
               std::to_string(id))
        .at(0);
  }
};

TEST_F(ImportedRecording, UtterancesAreTimedFromTheRecordingStart) {
  const auto id = open_import(1'700'000'000,
                              {{"a", "zero", 0, 10}, {"b", "almost", 999, 1500}, {"c", "one", 1000, 2500}});
  ASSERT_TRUE(sidecar::persist_imported_audio(*store_, id, std::nullopt, std::nullopt));
  EXPECT_EQ(
      texts_of("SELECT ts FROM utterances WHERE session_id = " + std::to_string(id) + " ORDER BY start_ms"),
      (std::vector<std::string>{"1700000000", "1700000000", "1700000001"}));
  // Without a duration the end follows the last utterance, rounded up to whole seconds.
  EXPECT_EQ(ended_and_digest(id), "3/-");
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
}

TEST_F(ImportedRecording, DurationAndDigestOfAPhoneRecording) {
  const auto id = open_import(1'700'000'000, {{"a", "words", 0, 10}});
  ASSERT_TRUE(sidecar::persist_imported_audio(*store_, id, 61'001, "phone-audio:abc:def"));
  EXPECT_EQ(ended_and_digest(id), "62/phone-audio:abc:def");
}

TEST_F(ImportedRecording, Refusals) {
  const auto id = open_import(1000, {});
  const auto other = add_recording(2000, {});
  struct Case {
    std::int64_t recording;
    std::optional<std::int64_t> duration;
    std::optional<std::string> digest;
    std::string_view error;
  };
  for (const auto& test : std::vector<Case>{{id, 0, std::nullopt, text::kDurationNotPositive},
                                            {id, -5, "d", text::kDurationNotPositive},
                                            {id, std::nullopt, "phone-audio:a:b", text::kDigestNeedsDuration},
                                            {other, 1000, std::nullopt, text::kNoLongerOpen}}) {
    auto result = sidecar::persist_imported_audio(*store_, test.recording, test.duration, test.digest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), test.error);
  }
  // Nothing was closed by a refusal.
  EXPECT_EQ(store_->recording_in_progress(), id);
  EXPECT_EQ(ended_and_digest(id), "open/-");
}

TEST_F(ImportedRecording, DeletingTheOpenImportLetsTheNextOneStart) {
  const auto id = open_import(1000, {{"a", "words", 0, 10}});
  ASSERT_TRUE(sidecar::delete_recording(*store_, id));
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  auto again = sidecar::delete_recording(*store_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Saved session not found.");
}

}  // namespace
}  // namespace corvalune::testing
