// The import queue with the real capture-service stand-in: items are imported oldest first, a failed
// import marks its item failed and the next one starts, a recording already in the store is dropped
// without a second import, and listening pauses a phone import, which then waits in the inbox.

#include "phone_link/queue.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sha256.h"
#include "phone_link/inbox.h"
#include "phone_link_fixture.h"
#include "sidecar/component.h"
#include "sidecar/listening.h"
#include "sidecar/recording_control_commands.h"
#include "support/module_view.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using phone_link::InboxState;

// Runs the import queue end to end and judges it by what it leaves behind: inbox records, session
// rows and the settings row of received ids. A test seeds records and audio into the inbox folder
// first, then start_all creates the link and launches the capture service, and switching the link
// on sets the queue going. Imports run in the background, so the tests poll for an outcome before
// they check the details.
class PhoneImportQueue : public PhoneLinkFixture {
 protected:
  void SetUp() override {
    PhoneLinkFixture::SetUp();
    ASSERT_TRUE(sidecar::install_recording_control_commands(*app_.dispatcher,
                                                            view_of<sidecar::kServicesModule>(app_).capture));
    // The folder has to exist already, because seed writes into it before the link is created.
    std::filesystem::create_directories(inbox());
  }

  std::filesystem::path inbox() const { return temp_ / "phone-inbox"; }

  // A queued item with real audio; `scenario` lines, when given, are what the stand-in plays for it.
  phone_link::InboxItem seed(const std::string& id, std::int64_t received,
                             const std::vector<std::string>& scenario = {}) {
    // The state is left at its default, which the queue treats as waiting for import.
    phone_link::InboxItem item;
    item.id = id;
    item.device_id = "ph_a";
    item.device_name = "Ana";
    item.started_at_ms = 1'700'000'000'000 + received;
    item.duration_ms = 12'000;
    const std::string audio = make_flac(12'000);
    item.bytes = audio.size();
    // Size and digest are taken from the very bytes written below, so the record agrees with its
    // audio file.
    item.sha256 = base::to_hex([&] {
      base::Sha256 h;
      h.update(audio);
      return h.finish();
    }());
    item.received_at = received;
    std::ofstream(inbox() / (id + ".flac"), std::ios::binary) << audio;
    if (!scenario.empty()) {
      // The scenario is named after the audio file, so each item can play a different one in the
      // same test.
      std::ofstream file(inbox() / (id + ".flac.scenario.jsonl"));
      for (const auto& line : scenario) file << line << '\n';
    }
    EXPECT_TRUE(phone_link::write_inbox_item(inbox(), item));
    return item;
  }

  // Reads the folder afresh on each call. An empty result means that the item's record is gone,
  // which the tests wait for as the sign that the queue has finished with it.
  std::optional<phone_link::InboxItem> listed(const std::string& id) {
    for (auto& item : phone_link::sorted_inbox(inbox()))
      if (item.id == id) return item;
    return std::nullopt;
  }

  std::int64_t int_of(const std::string& sql) {
    auto db = open_plain(temp_.path() / "corvalune.db");
    return query_int(db, sql);
  }

  void start_all() {
    create_link();
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(wait_ready());
  }
};

constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "00000000-0000-4000-8000-00000000000c";

TEST_F(PhoneImportQueue, AFailedImportMarksItsItemAndTheNextOneIsImported) {
  // Received at 1 against 2, so this item is tried first, and the second can only be imported if
  // the queue moves on after the failure.
  seed(kA, 1, {R"({"after_ms":10,"event":{"event":"import_failed","text":"Decoder gave up."}})"});
  const auto second = seed(kB, 2);
  start_all();
  command("set_phone_link_enabled", R"({"enabled":true})");

  ASSERT_TRUE(eventually([&] { return !listed(kB); }, std::chrono::seconds(30)));
  const auto failed = listed(kA);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, InboxState::failed);
  EXPECT_EQ(failed->error, "Decoder gave up.");
  // The session carries the digest of the item it came from, which ties the single row to the
  // second recording.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE import_digest = '" +
                   phone_link::import_digest(second) + "'"),
            1);
  // Polled as well, since the importing flag may clear a moment after the record has left the
  // folder.
  ASSERT_TRUE(eventually([&] {
    return command("phone_link_state")["inbox"] == json{{"queued", 0}, {"importing", false}, {"failed", 1}};
  }));
}

TEST_F(PhoneImportQueue, ARecordingAlreadyInTheStoreLeavesWithoutASecondImport) {
  // The session is stored under the item's own import digest before the link starts, so the queue
  // finds the recording already there.
  const auto item = seed(kC, 1);
  {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch(
        "INSERT INTO sessions(started_at, ended_at, title, import_digest) VALUES (1, 2, 't', '" +
        phone_link::import_digest(item) + "')"));
  }
  start_all();
  command("set_phone_link_enabled", R"({"enabled":true})");
  ASSERT_TRUE(eventually([&] { return !listed(kC); }));
  // Still only the row inserted above. The id is nevertheless noted as received, just as for a
  // recording that was imported.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(setting(phone_link::text::kReceivedKey), json::array({kC}).dump());
}

TEST_F(PhoneImportQueue, ListeningPausesAPhoneImportThatThenWaitsInTheInbox) {
  // Progress is reported at once, but the end comes only after 600,000 ms, ten minutes, so the
  // import is certain to be running when listening starts.
  seed(
      kA, 1,
      {R"({"after_ms":0,"event":{"event":"import_progress","stage":"transcribing","processed_ms":10,"total_ms":1000}})",
       R"({"after_ms":600000,"event":{"event":"import_done"}})"});
  start_all();
  command("set_phone_link_enabled", R"({"enabled":true})");
  ASSERT_TRUE(wait_for([](const sidecar::CaptureStateRecord& s) {
    return s.audio_import && s.audio_import->stage == "transcribing";
  }));
  // The item being imported is not counted as queued.
  EXPECT_EQ(command("phone_link_state")["inbox"], (json{{"queued", 0}, {"importing", true}, {"failed", 0}}));

  EXPECT_EQ(call("start_listen"), lib::testing::resolved("null"));
  // The import ends as cancelled, listening starts on its own thread, and the item stays queued.
  ASSERT_TRUE(
      wait_for([](const sidecar::CaptureStateRecord& s) { return s.phase == sidecar::Phase::listening; }));
  const auto waiting = listed(kA);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, InboxState::queued);
  // The link's state is read under its lock because its threads change it too. A retry time is set
  // and no import is in flight, so the item will be taken up again later.
  EXPECT_TRUE(link_->locked(
      [](phone_link::LinkState& s) { return s.retry_after.has_value() && !s.in_flight_import; }));
  // A cancelled import must not count as received; a missing row reads as an empty string here.
  EXPECT_EQ(setting(phone_link::text::kReceivedKey), "");
}

}  // namespace
}  // namespace corvalune::testing
