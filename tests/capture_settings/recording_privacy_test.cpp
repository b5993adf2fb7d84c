// The troubleshooting-audio switch through its commands: the row is written before the value, and a
// failed write leaves both as they were.

#include "recording_privacy/recording_privacy.h"

#include <gtest/gtest.h>

#include "capture_settings/capture_settings_fixture.h"

namespace corvalune::testing {
namespace {

class RecordingPrivacy : public CaptureSettingsFixture {
 protected:
  // Reads the value held by the running app, to be compared with the row and the reply. A missing
  // state is recorded as a failure before `false` is returned, so a test that expects `false`
  // cannot pass by accident.
  bool listen_value() {
    auto state = app_->app().recording_privacy.get();
    EXPECT_TRUE(state);
    return state && state->save_troubleshooting_audio().value();
  }
};

TEST_F(RecordingPrivacy, SetStoresTheRowAndTheValue) {
  EXPECT_EQ(call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":false})"));
  EXPECT_EQ(call("set_save_troubleshooting_audio", R"({"enabled":true})"),
            resolved(R"({"saveTroubleshootingAudio":true})"));
  // The row holds the plain word, which is the exact spelling start-up accepts.
  EXPECT_EQ(stored("save_troubleshooting_audio"), "true");
  EXPECT_TRUE(listen_value());
  EXPECT_EQ(call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":true})"));

  // Switching off writes `false` and keeps the row, so an explicit "off" differs in the store from
  // a setting never touched.
  EXPECT_EQ(call("set_save_troubleshooting_audio", R"({"enabled":false})"),
            resolved(R"({"saveTroubleshootingAudio":false})"));
  EXPECT_EQ(stored("save_troubleshooting_audio"), "false");
  EXPECT_FALSE(listen_value());
}

TEST_F(RecordingPrivacy, BadArgumentsChangeNothing) {
  EXPECT_EQ(call("set_save_troubleshooting_audio", "{}"),
            rejected("invalid args `enabled` for command `set_save_troubleshooting_audio`: command "
                     "set_save_troubleshooting_audio missing required key enabled",
                     "missing_argument"));
  // The string "true" is not converted to a boolean, even though the row itself is stored as text.
  EXPECT_EQ(
      call("set_save_troubleshooting_audio", R"({"enabled":"true"})"),
      rejected("invalid args `enabled` for command `set_save_troubleshooting_audio`: invalid type: string "
               "\"true\", expected a boolean",
               "invalid_argument"));
  // Both refusals happen before anything is written, so there is still no row.
  EXPECT_EQ(stored("save_troubleshooting_audio"), std::nullopt);
}

TEST_F(RecordingPrivacy, FailedWriteKeepsTheOldValue) {
  // Switched on first because off is the default: a change to off that failed must leave a value
  // that cannot be mistaken for the default.
  ASSERT_TRUE(call("set_save_troubleshooting_audio", R"({"enabled":true})").ok);
  fail_setting_writes("database or disk is full");
  EXPECT_EQ(call("set_save_troubleshooting_audio", R"({"enabled":false})"),
            rejected("database or disk is full"));
  EXPECT_EQ(call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":true})"));
  EXPECT_TRUE(listen_value());
  EXPECT_EQ(stored("save_troubleshooting_audio"), "true");
}

// The change needs the row and is refused with the reason the store failed to open. Reading needs
// no store and answers with the default.
TEST_F(RecordingPrivacy, UnavailableStoreRefusesTheChange) {
  auto app = start_without_store("file is not a database");
  EXPECT_EQ(app->call("set_save_troubleshooting_audio", R"({"enabled":true})"),
            rejected("Transcript storage is unavailable: file is not a database"));
  EXPECT_EQ(app->call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":false})"));
}

}  // namespace
}  // namespace corvalune::testing
