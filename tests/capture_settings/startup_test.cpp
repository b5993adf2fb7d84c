// Start-up: each capture setting comes back from its row, and every row it cannot use (absent, unreadable,
// malformed, refused) gives the default without a word.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_settings/capture_settings_fixture.h"
#include "model_download_source/model_download_source.h"

namespace corvalune::testing {
namespace {

// `text` with spaces after its first character until it is `bytes` long.
std::string padded(const std::string& text, std::size_t bytes) {
  // The blanks go inside the opening bracket, so the JSON keeps its meaning and only its length
  // changes: `["en-US"]` has 9 bytes, so a length of 256 inserts 247 spaces. `bytes` must not be
  // less than the length of `text`, as the unsigned subtraction would wrap.
  return text.substr(0, 1) + std::string(bytes - text.size(), ' ') + text.substr(1);
}

// One member of a successful reply, as compact JSON.
std::string reply_member(const Answer& answer, const std::string& name) {
  // A failed answer is recorded and gives an empty string, which is never the JSON form of a
  // value, so the caller's comparison fails too.
  EXPECT_TRUE(answer.ok) << answer.text;
  if (!answer.ok) return "";
  // The result is JSON text, so a string member keeps its quotes; this is why the expected sources
  // below are written as `"china-mirror"` with the quotes included.
  return nlohmann::json::parse(answer.text).at(name).dump();
}

// One stored row, the command that reads the setting back and the member to look at. `stored`
// without a value means that no row exists, which differs from an empty row. The other fields are
// borrowed pointers, so whatever they point to must outlive the case.
struct StartupCase {
  const char* name;
  const char* key;
  std::optional<std::string> stored;
  const char* command;
  const char* member;
  const char* expected;
};

class CaptureSettingsStartup : public CaptureSettingsFixture {};

TEST_F(CaptureSettingsStartup, StoredRowsAreReadExactlyOrGiveTheDefault) {
  // Must stay declared before `cases` and unchanged, because one case keeps a pointer into its
  // buffer.
  const std::string guide = R"(["en-US","de-DE","fr-FR","ja-JP"])";
  // Privacy is on only for the exact text `true`. A vocabulary row is normalised as it is read,
  // but one bad entry drops the whole list: `["Ada",7]` gives `[]`, not `["Ada"]`. A guide row may
  // have up to 256 bytes; the same list padded to 257 gives the default, although it is still
  // valid JSON. The source is trimmed first and then matched with its letter case, so `
  // china-mirror` with a line feed works and `China-Mirror` does not.
  const std::vector<StartupCase> cases = {
      {"privacy on", "save_troubleshooting_audio", "true", "recording_privacy", "saveTroubleshootingAudio",
       "true"},
      {"privacy capital T", "save_troubleshooting_audio", "True", "recording_privacy",
       "saveTroubleshootingAudio", "false"},
      {"privacy upper case", "save_troubleshooting_audio", "TRUE", "recording_privacy",
       "saveTroubleshootingAudio", "false"},
      {"privacy digit one", "save_troubleshooting_audio", "1", "recording_privacy",
       "saveTroubleshootingAudio", "false"},
      {"privacy leading blank", "save_troubleshooting_audio", " true", "recording_privacy",
       "saveTroubleshootingAudio", "false"},
      {"privacy trailing line feed", "save_troubleshooting_audio", "true\n", "recording_privacy",
       "saveTroubleshootingAudio", "false"},
      {"privacy absent", "save_troubleshooting_audio", std::nullopt, "recording_privacy",
       "saveTroubleshootingAudio", "false"},

      {"vocabulary", "transcription.hotwords", R"(["Kubernetes","Ada Lovelace"])", "transcription_vocabulary",
       "terms", R"(["Kubernetes","Ada Lovelace"])"},
      {"vocabulary normalised", "transcription.hotwords", R"([" Ada ","","Ada","ada"])",
       "transcription_vocabulary", "terms", R"(["Ada","ada"])"},
      {"vocabulary white space after", "transcription.hotwords", "[\"Ada\"] \n\t", "transcription_vocabulary",
       "terms", R"(["Ada"])"},
      {"vocabulary text after", "transcription.hotwords", R"(["Ada"] ["Bob"])", "transcription_vocabulary",
       "terms", "[]"},
      {"vocabulary not JSON", "transcription.hotwords", "Ada, Bob", "transcription_vocabulary", "terms",
       "[]"},
      {"vocabulary not an array", "transcription.hotwords", R"({"terms":["Ada"]})",
       "transcription_vocabulary", "terms", "[]"},
      {"vocabulary not strings", "transcription.hotwords", R"(["Ada",7])", "transcription_vocabulary",
       "terms", "[]"},
      {"vocabulary refused", "transcription.hotwords", R"(["Ada","a:b"])", "transcription_vocabulary",
       "terms", "[]"},

      {"guide", "transcription.language_guide", guide, "transcription_language_guide", "languages",
       guide.c_str()},
      {"guide of 256 bytes", "transcription.language_guide", padded(R"(["en-US"])", 256),
       "transcription_language_guide", "languages", R"(["en-US"])"},
      {"guide of 257 bytes", "transcription.language_guide", padded(R"(["en-US"])", 257),
       "transcription_language_guide", "languages", "[]"},
      {"guide of 300 bytes", "transcription.language_guide", padded(guide, 300),
       "transcription_language_guide", "languages", "[]"},
      {"guide other letter case", "transcription.language_guide", R"(["en-us"])",
       "transcription_language_guide", "languages", "[]"},
      {"guide repeated", "transcription.language_guide", R"(["de-DE","de-DE"])",
       "transcription_language_guide", "languages", "[]"},
      {"guide text after", "transcription.language_guide", R"(["de-DE"],)", "transcription_language_guide",
       "languages", "[]"},

      {"mirror", "model_download_source", "china-mirror", "model_download_source", "source",
       R"("china-mirror")"},
      {"mirror trimmed", "model_download_source", " china-mirror\n", "model_download_source", "source",
       R"("china-mirror")"},
      {"mirror other letter case", "model_download_source", "China-Mirror", "model_download_source", "source",
       R"("hugging-face")"},
      {"hub", "model_download_source", "hugging-face", "model_download_source", "source",
       R"("hugging-face")"},
      {"unknown source", "model_download_source", "mirror", "model_download_source", "source",
       R"("hugging-face")"},
      {"source absent", "model_download_source", std::nullopt, "model_download_source", "source",
       R"("hugging-face")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All cases share one store, so the rows of the previous case are cleared first. The inner
      // block lets go of the connection before the store is used again below.
      auto db = store_->connection();
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->execute_batch("DELETE FROM settings"));
    }
    // For an absent row nothing is written, and the table stays empty after the clearing above.
    if (c.stored) store_row(c.key, *c.stored);
    // Has to follow the write: the new start is what picks up the row.
    start();
    EXPECT_EQ(reply_member(call(c.command), c.member), c.expected);
    // Start-up never rewrites a row it could not use.
    EXPECT_EQ(stored(c.key), c.stored);
  }
}

// The bytes spell `true` and `china-mirror`, which would be accepted as text, so only the type of
// the stored value can lead to the defaults.
TEST_F(CaptureSettingsStartup, UnreadableRowGivesTheDefault) {
  {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    // The row holds bytes, not text: reading it fails.
    ASSERT_TRUE((*db)->execute_batch(
        "INSERT INTO settings VALUES ('save_troubleshooting_audio', CAST('true' AS BLOB)),"
        " ('model_download_source', CAST('china-mirror' AS BLOB))"));
  }
  start();
  EXPECT_EQ(call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":false})"));
  EXPECT_EQ(call("model_download_source"),
            resolved(R"({"source":"hugging-face","chinaMirrorAvailable":true})"));
}

// Covers a store that failed to open and no store at all (`nullptr`); both must start and answer
// the reads with the same defaults.
TEST_F(CaptureSettingsStartup, UnavailableOrMissingStoreGivesEveryDefault) {
  // The fixture's own store gets values other than the defaults, so an app that wrongly read from
  // it would show them.
  store_row("save_troubleshooting_audio", "true");
  store_row("model_download_source", "china-mirror");
  std::vector<std::unique_ptr<CaptureSettingsApp>> apps;
  apps.push_back(start_without_store());
  apps.push_back(std::make_unique<CaptureSettingsApp>(runtime_, nullptr));
  for (auto& app : apps) {
    EXPECT_EQ(app->call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":false})"));
    EXPECT_EQ(reply_member(app->call("transcription_vocabulary"), "terms"), "[]");
    EXPECT_EQ(reply_member(app->call("transcription_language_guide"), "languages"), "[]");
    EXPECT_EQ(app->call("model_download_source"),
              resolved(R"({"source":"hugging-face","chinaMirrorAvailable":true})"));
    // The address is checked in the state too, since the reply names only the source and not where
    // downloads go.
    auto source = app->app().download_source.get();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->endpoint().value(), model_download_source::kHuggingFaceEndpoint);
  }
}

TEST_F(CaptureSettingsStartup, ChangedSettingsComeBackAfterARestart) {
  // Every value differs from its default, so a setting that was not read back would show. A failed
  // change stops the test here, before it could look like a failed restart.
  ASSERT_TRUE(call("set_save_troubleshooting_audio", R"({"enabled":true})").ok);
  ASSERT_TRUE(call("set_transcription_vocabulary", R"({"terms":["Ölkännchen","Пётр Ильич"]})").ok);
  ASSERT_TRUE(call("set_transcription_language_guide", R"({"languages":["uk-UA","nb-NO"]})").ok);
  ASSERT_TRUE(call("set_model_download_source", R"({"source":"china-mirror"})").ok);

  // The same store is kept, so what the commands wrote is all that the new start has to go on.
  start();
  EXPECT_EQ(call("recording_privacy"), resolved(R"({"saveTroubleshootingAudio":true})"));
  // Text outside ASCII must come back letter for letter, neither escaped nor altered.
  EXPECT_EQ(reply_member(call("transcription_vocabulary"), "terms"), R"(["Ölkännchen","Пётр Ильич"])");
  // The order is the one chosen, not alphabetical: `uk-UA` stays ahead of `nb-NO`.
  EXPECT_EQ(reply_member(call("transcription_language_guide"), "languages"), R"(["uk-UA","nb-NO"])");
  EXPECT_EQ(call("model_download_source"),
            resolved(R"({"source":"china-mirror","chinaMirrorAvailable":true})"));
  // Fetched after the restart so that it belongs to the app now running.
  auto source = app_->app().download_source.get();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->endpoint().value(), model_download_source::kChinaMirrorEndpoint);
  EXPECT_EQ(source->source().value(), model_download_source::ModelDownloadSource::china_mirror);
}

}  // namespace
}  // namespace corvalune::testing
