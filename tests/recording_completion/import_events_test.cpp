// The capture service's import reports applied to the running-import record under the state lock.

#include "sidecar/import_events.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "sidecar/dispatch.h"
#include "sidecar/event_outcome.h"

namespace corvalune::sidecar {
namespace {

using nlohmann::json;

// Feeds import event JSON straight into apply_import_event and checks two results: the
// running-import record kept in state_, and the EventOutcome handed back. The record lives on
// between calls within a test, so a later event meets what an earlier one left, while each call
// gets a fresh outcome.
class ImportEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioImport running;
    running.session_id = 7;
    running.title = "memo";
    running.stage = "decoding";
    running.phone_import_id = "inbox-1";
    state_.audio_import = running;
  }
  EventOutcome apply(const json& event) {
    EventOutcome outcome;
    apply_import_event(state_, read_event_fields(event), event, outcome);
    return outcome;
  }
  CaptureStateRecord state_;
};

TEST_F(ImportEvents, ProgressTakesOnlyWellFormedMembers) {
  apply(
      {{"event", "import_progress"}, {"stage", "transcribing"}, {"processed_ms", 2000}, {"total_ms", 9000}});
  // Each member is judged on its own: the number 3 as stage and the fractional 1.5 are ignored, so
  // "transcribing" and 2000 stay, but -1 is an integer and replaces 9000.
  apply({{"event", "import_progress"}, {"stage", 3}, {"processed_ms", 1.5}, {"total_ms", -1}});
  EXPECT_EQ(state_.audio_import->stage, "transcribing");
  EXPECT_EQ(state_.audio_import->processed_ms, 2000);
  EXPECT_EQ(state_.audio_import->total_ms, -1);
}

TEST_F(ImportEvents, TranscriptOnlyWhileRunning) {
  const json rows = json::array({{{"index", 0}, {"text", "hello"}}});
  auto outcome = apply({{"event", "import_transcript"}, {"utterances", rows}});
  ASSERT_TRUE(outcome.imported_transcript);
  EXPECT_EQ(outcome.imported_transcript->size(), 1u);
  // The event names no session; 7 comes from the running record.
  EXPECT_EQ(outcome.imported_session_id, 7);
  EXPECT_TRUE(state_.utterances.empty());  // the live transcript is not touched

  // A record that holds an error no longer counts as running, although it is still present.
  state_.audio_import->error = "failed before";
  EXPECT_FALSE(apply({{"event", "import_transcript"}, {"utterances", rows}}).imported_transcript);
}

TEST_F(ImportEvents, DoneTakesTheRecordOut) {
  auto outcome = apply({{"event", "import_done"}});
  ASSERT_TRUE(outcome.import_outcome);
  EXPECT_EQ(outcome.import_outcome->kind, ImportOutcomeKind::done);
  EXPECT_EQ(outcome.import_outcome->record.phone_import_id, "inbox-1");
  EXPECT_FALSE(state_.audio_import);
  // Nothing running: nothing more happens.
  EXPECT_FALSE(apply({{"event", "import_done"}, {"cancelled", true}}).import_outcome);
}

TEST_F(ImportEvents, CancelledOnlyForTheValueTrue) {
  EXPECT_EQ(apply({{"event", "import_done"}, {"cancelled", true}}).import_outcome->kind,
            ImportOutcomeKind::cancelled);
  // The first import_done removed the record, so a second one needs a new running import to yield
  // an outcome.
  SetUp();
  EXPECT_EQ(apply({{"event", "import_done"}, {"cancelled", "yes"}}).import_outcome->kind,
            ImportOutcomeKind::done);
}

TEST_F(ImportEvents, FailureStaysUntilDismissed) {
  // Empty text falls back to kImportFailedText, both in the record that stays and in the outcome's
  // copy.
  auto outcome = apply({{"event", "import_failed"}, {"text", ""}});
  ASSERT_TRUE(state_.audio_import);
  EXPECT_EQ(state_.audio_import->stage, "failed");
  EXPECT_EQ(state_.audio_import->error, kImportFailedText);
  ASSERT_TRUE(outcome.import_outcome);
  EXPECT_EQ(outcome.import_outcome->kind, ImportOutcomeKind::failed);
  EXPECT_EQ(outcome.import_outcome->record.error, kImportFailedText);
  EXPECT_EQ(outcome.diagnostic_kind, kImportFailedDiagnostic);

  // Clearing the record stands for the dismissal; a late failure then yields no outcome.
  state_.audio_import.reset();
  EXPECT_FALSE(apply({{"event", "import_failed"}, {"text", "late"}}).import_outcome);
}

}  // namespace
}  // namespace corvalune::sidecar
