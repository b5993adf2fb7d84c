// The link's state through its commands: start-up from the settings rows, the identity (whose key stays
// in the keychain), pairing windows, the inbox's failed items, and the storage-unavailable form.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "phone_link/inbox.h"
#include "phone_link/listener.h"
#include "phone_link/pairing.h"
#include "phone_link_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using nlohmann::json;
namespace text = phone_link::text;

// Drives the link through its commands and compares the returned view with what lies in the
// settings rows, the keychain and the inbox folder. Rows that start-up should read are saved
// before create_link; changes made later take effect at the next command that starts the link or
// reads the folder. The fixture's in-memory keychain and recorded advertisements let a test make a
// start fail and then look at what was kept. The last test skips create_link and so sees the
// commands without a link.
class PhoneLinkState : public PhoneLinkFixture {
 public:
  // Public, as are the two below, because the arrange functions in the failure table reach the
  // fixture through a plain reference, from where its protected members are out of reach.
  platform::MemoryKeychain& keychain() { return *keychain_; }
  store::StoreHandle& store() { return *store_; }
  void refuse_advertising(int code) { advertise_error_ = code; }
};

TEST_F(PhoneLinkState, StartUpKeepsEveryReadablePairedPhone) {
  // The middle entry has no token digest and is skipped, while the phones on either side of it are
  // kept in their saved order. The last one has no "lastSeenAt", which must read the same as null.
  const json devices = json::array({
      {{"id", "ph_a"},
       {"name", "Ana"},
       {"tokenSha256", std::string(64, 'a')},
       {"pairedAt", 10},
       {"lastSeenAt", nullptr},
       {"platform", "ios"}},
      {{"id", "ph_broken"}, {"name", "No digest"}, {"pairedAt", 11}},
      {{"id", "ph_b"},
       {"name", "Bo"},
       {"tokenSha256", std::string(64, 'b')},
       {"pairedAt", 12},
       {"platform", "android"}},
  });
  ASSERT_TRUE(store::save_setting(*store_, text::kDevicesKey, devices.dump()));
  ASSERT_TRUE(store::save_setting(*store_, text::kEnabledKey, "true"));  // only "1" counts as on
  create_link();
  const auto view = command("phone_link_state");
  EXPECT_EQ(view["status"], "off");
  ASSERT_EQ(view["devices"].size(), 2u);
  EXPECT_EQ(view["devices"][0]["id"], "ph_a");
  EXPECT_EQ(view["devices"][1]["id"], "ph_b");
  EXPECT_TRUE(view["devices"][1]["lastSeenAt"].is_null());
  EXPECT_EQ(view["inbox"], (json{{"queued", 0}, {"importing", false}, {"failed", 0}}));
}

TEST_F(PhoneLinkState, TheLinkKeyLivesInTheKeychainNeverInASettingsRow) {
  ASSERT_TRUE(store::save_setting(*store_, text::kEnabledKey, "1"));
  create_link();
  // The saved "1" is enough to start the link during create_link; no command switched it on.
  EXPECT_EQ(command("phone_link_state")["status"], "ready");
  const std::string row_text = setting(text::kIdentityKey);
  const json row = json::parse(row_text);
  // The exact count means that a new field in this row fails the test, so nothing secret can slip
  // in under another name.
  EXPECT_EQ(row.size(), 2u);
  EXPECT_FALSE(row.contains("keyDer"));
  const std::string mac_id = row["macId"];
  EXPECT_EQ(mac_id.size(), 22u);
  // The key is filed under the row's macId. The outer result says that the keychain answered, the
  // inner one that it holds an entry.
  auto key = keychain_->load(text::kKeychainService, mac_id);
  ASSERT_TRUE(key && *key);

  // Off and on again reuses the identity and advertises the same name on a new port.
  command("set_phone_link_enabled", R"({"enabled":false})");
  EXPECT_EQ(command("set_phone_link_enabled", R"({"enabled":true})")["status"], "ready");
  // One advertisement for each start of the link: the one in create_link and the one after
  // switching off and on.
  ASSERT_EQ(advertised_.size(), 2u);
  EXPECT_EQ(advertised_[0].instance_name, advertised_[1].instance_name);
  // The whole text is compared, so neither the id nor the certificate may change on a restart.
  // Phones that paired earlier rely on meeting the same identity.
  EXPECT_EQ(setting(text::kIdentityKey), row_text);
}

TEST_F(PhoneLinkState, AnOlderRowHoldingTheKeyIsMovedIntoTheKeychain) {
  // Made by a first link, then written back the way older rows held it.
  {
    create_link();
    command("set_phone_link_enabled", R"({"enabled":true})");
    // Stops the first link before its row and key are rewritten. The fixture still holds link_, so
    // its settings can be handed to the second link below.
    phone_link::shutdown(*phone_);
  }
  json row = json::parse(setting(text::kIdentityKey));
  const std::string key = **keychain_->load(text::kKeychainService, row["macId"].get<std::string>());
  // The key goes back into the row and its keychain entry is removed, so the start below can get
  // it only from the row.
  row["keyDer"] = key;
  ASSERT_TRUE(store::save_setting(*store_, text::kIdentityKey, row.dump()));
  ASSERT_TRUE(keychain_->remove(text::kKeychainService, row["macId"].get<std::string>()));

  // Built by hand on the same settings and options, and so on the same keychain, but with an empty
  // Host.
  auto link = std::make_shared<phone_link::PhoneLink>(temp_ / "phone-inbox", "Mac", link_->settings,
                                                      phone_link::Host{}, phone_->options);
  ASSERT_TRUE(phone_link::start(*link, true));
  EXPECT_EQ(json::parse(phone_link::view(link.get()))["status"], "ready");
  // Both halves of the move matter: the row has lost the key, and the keychain holds the same key
  // under the same macId.
  EXPECT_FALSE(json::parse(setting(text::kIdentityKey)).contains("keyDer"));
  EXPECT_EQ(**keychain_->load(text::kKeychainService, row["macId"].get<std::string>()), key);
  // TearDown shuts down only the link held by the fixture's services, so this one has to be
  // stopped here.
  link->shutdown();
}

TEST_F(PhoneLinkState, StartFailuresShowInTheView) {
  // The order matters. In the first case no identity has been saved yet, so the start has to make
  // a key and fails when storing it. The later cases each write their own damaged row over
  // whatever is there.
  const struct {
    const char* name;
    std::function<void(PhoneLinkState&)> arrange;
    std::string error;
  } kCases[] = {
      {"keychain unavailable", [](PhoneLinkState& t) { t.keychain().set_unavailable(true); },
       "The phone link could not start: save the link key: The system keychain is unavailable: no keychain "
       "answers"},
      {"certificate not Base64",
       [](PhoneLinkState& t) {
         ASSERT_TRUE(
             store::save_setting(t.store(), text::kIdentityKey, R"({"macId":"abc","certDer":"****"})"));
       },
       "The phone link could not start: read the link certificate: the text is not canonical Base64"},
      {"identity not JSON",
       [](PhoneLinkState& t) { ASSERT_TRUE(store::save_setting(t.store(), text::kIdentityKey, "[1]")); },
       "The phone link could not start: read the link identity: invalid type of field `macId`"},
      {"identity without its certificate",
       [](PhoneLinkState& t) { ASSERT_TRUE(store::save_setting(t.store(), text::kIdentityKey, R"({"macId":"abc"})")); },
       "The phone link could not start: read the link identity: missing field `certDer`"},
  };
  create_link();
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    item.arrange(*this);
    // Taken after the case is arranged and compared after the failed start. In the keychain case
    // it is empty, so a start that cannot store its key must not leave a row without one either.
    const std::string before = setting(text::kIdentityKey);
    const auto view = command("set_phone_link_enabled", R"({"enabled":true})");
    EXPECT_EQ(view["status"], "error");
    EXPECT_EQ(view["error"], item.error);
    EXPECT_EQ(setting(text::kIdentityKey), before);  // a damaged identity is never replaced
    // A link that failed to start refuses pairing with the same text as one that is switched off.
    EXPECT_EQ(call("start_phone_pairing"), rejected(text::kTurnOnFirst));
    // Switching off and restoring the keychain gives the next case a fresh start, so its error
    // comes from its own arrangement.
    command("set_phone_link_enabled", R"({"enabled":false})");
    keychain_->set_unavailable(false);
  }
}

TEST_F(PhoneLinkState, ARefusedAdvertisementFailsTheStartAndSwitchingOnAgainRetries) {
  create_link();
  // The fixture's advertise function returns this code for each registration until it is set back
  // to 0, and the code must appear unchanged in the error.
  refuse_advertising(-15);
  const auto failed = command("set_phone_link_enabled", R"({"enabled":true})");
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"],
            "The phone link could not start: advertise the link on this network (DNS-SD -15)");
  // The wish to have the link on is saved although the start failed.
  EXPECT_EQ(setting(text::kEnabledKey), "1");
  refuse_advertising(0);
  // The setting is already on here, so switching on must try again after a failure instead of
  // taking the link as running, and must clear the old error.
  const auto running = command("set_phone_link_enabled", R"({"enabled":true})");
  EXPECT_EQ(running["status"], "ready");
  EXPECT_TRUE(running["error"].is_null());
}

TEST_F(PhoneLinkState, PairingWindowsReplaceCloseAndExpire) {
  // Installed before the link is created, because the link's threads read the clock.
  base::ManualClock& clock = manual_clock(1'800'000'000'000);
  create_link();
  EXPECT_EQ(call("start_phone_pairing"), rejected(text::kTurnOnFirst));
  PhoneStandIn first = scanned_phone();
  const auto view = command("phone_link_state");
  const auto& qr = view["pairing"]["qr"];
  // The code is one character for each square, row after row, so a size of 25 would need 625
  // characters, each "0" or "1".
  EXPECT_EQ(qr["modules"].get<std::string>().size(),
            qr["size"].get<std::size_t>() * qr["size"].get<std::size_t>());
  EXPECT_EQ(qr["modules"].get<std::string>().find_first_not_of("01"), std::string::npos);
  // In seconds, although the clock counts milliseconds: 1,800,000,000,000 ms are 1,800,000,000 s,
  // and the window lasts 300 s.
  EXPECT_EQ(view["pairing"]["expiresAt"], 1'800'000'000 + 300);

  // A second window replaces the secret: the first code no longer pairs.
  const auto second = command("start_phone_pairing");
  // A window is open, but with another secret, hence "bad_secret". Once no window is open the
  // answer is "pairing_closed", as below.
  EXPECT_EQ(*first.pair("Late"), (json{{"ok", false}, {"error", "bad_secret"}}));
  PhoneStandIn phone(*scan_pairing_link(second["pairing"]["url"].get<std::string>()));
  // Switching on again closes the window.
  EXPECT_TRUE(command("set_phone_link_enabled", R"({"enabled":true})")["pairing"].is_null());
  EXPECT_EQ(replied(phone.pair("Late")), (json{{"ok", false}, {"error", "pairing_closed"}}));

  command("start_phone_pairing");
  // After 299 s the window is still open. One more second brings the clock exactly to the expiry
  // time, and at that moment it already counts as closed.
  clock.advance(std::chrono::milliseconds(299'000));
  EXPECT_FALSE(command("phone_link_state")["pairing"].is_null());
  clock.advance(std::chrono::milliseconds(1'000));
  EXPECT_TRUE(command("phone_link_state")["pairing"].is_null());
  command("start_phone_pairing");
  EXPECT_TRUE(command("cancel_phone_pairing")["pairing"].is_null());
  EXPECT_TRUE(command("cancel_phone_pairing")["pairing"].is_null());  // nothing open: still fine
}

// Makes a record in the given state, with an error text only when it has failed. The size of 4
// matches the "fLaC" body that the test writes as audio.
phone_link::InboxItem item(std::string id, phone_link::InboxState state, std::int64_t received) {
  phone_link::InboxItem made;
  made.id = std::move(id);
  made.device_id = "ph_a";
  made.device_name = "Ana";
  made.started_at_ms = 1000;
  made.duration_ms = 1000;
  made.bytes = 4;
  made.sha256 = std::string(64, 'c');
  made.received_at = received;
  made.state = state;
  if (state == phone_link::InboxState::failed) made.error = "Transcribing the audio file failed.";
  return made;
}

TEST_F(PhoneLinkState, FailedRecordingsAreRetriedOrDiscarded) {
  const auto inbox = temp_ / "phone-inbox";
  std::filesystem::create_directories(inbox);
  const std::string failed_a = "00000000-0000-4000-8000-00000000000a",
                    failed_b = "00000000-0000-4000-8000-00000000000b",
                    queued = "00000000-0000-4000-8000-00000000000c";
  for (const auto& made :
       {item(failed_a, phone_link::InboxState::failed, 1), item(failed_b, phone_link::InboxState::failed, 2),
        item(queued, phone_link::InboxState::queued, 3)}) {
    ASSERT_TRUE(phone_link::write_inbox_item(inbox, made));
    // The audio has to be there too, because discarding is checked by whether this file is gone.
    std::ofstream(inbox / (made.id + ".flac")) << "fLaC";
  }
  create_link();  // the link is off, so retried items only wait
  EXPECT_EQ(command("phone_link_state")["inbox"], (json{{"queued", 1}, {"importing", false}, {"failed", 2}}));
  // Both failed items join the one already waiting, 1 + 2 = 3, and none is imported while the link
  // is off.
  EXPECT_EQ(command("retry_phone_recordings")["inbox"],
            (json{{"queued", 3}, {"importing", false}, {"failed", 0}}));
  const auto listed = phone_link::sorted_inbox(inbox);
  ASSERT_EQ(listed.size(), 3u);
  // The first in the queue is failed_a, received at 1. Retrying must clear its error as well as
  // its state.
  EXPECT_FALSE(listed[0].error);

  // Changed straight in the folder while the link exists, so the next command has to work from the
  // files and not from remembered counts.
  phone_link::update_inbox_item(inbox, failed_b, phone_link::InboxState::failed, "broken");
  EXPECT_EQ(command("discard_phone_recordings")["inbox"],
            (json{{"queued", 2}, {"importing", false}, {"failed", 0}}));
  EXPECT_FALSE(std::filesystem::exists(inbox / (failed_b + ".flac")));
  EXPECT_TRUE(std::filesystem::exists(inbox / (queued + ".flac")));
  // A discarded recording is noted as received, in the same row as imported ones. The id of
  // failed_a is absent, since retrying does not add it.
  EXPECT_EQ(setting(text::kReceivedKey), json::array({failed_b}).dump());
}

TEST_F(PhoneLinkState, WithoutAStoreOnlyTheStateAnswers) {
  // No link was created: the store never opened at start-up.
  const auto view = command("phone_link_state");
  // The state command still answers without a link, with an error and an empty device list, so a
  // caller has something to show.
  EXPECT_EQ(view["status"], "error");
  EXPECT_EQ(view["error"], text::kStorageUnavailable);
  EXPECT_TRUE(view["devices"].empty());
  for (const char* name :
       {"start_phone_pairing", "cancel_phone_pairing", "retry_phone_recordings", "discard_phone_recordings"})
    EXPECT_EQ(call(name), rejected(text::kStorageUnavailable)) << name;
  EXPECT_EQ(call("set_phone_link_enabled", R"({"enabled":true})"), rejected(text::kStorageUnavailable));
  // The missing store is reported before the unknown id.
  EXPECT_EQ(call("remove_phone", R"({"id":"x"})"), rejected(text::kStorageUnavailable));
}

}  // namespace
}  // namespace corvalune::testing
