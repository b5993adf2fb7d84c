// The phone stand-in against the real link over TLS on loopback: pairing through the pairing link,
// recordings that become saved recordings through the capture-service stand-in, and the peers the link
// refuses or times out without leaving anything in the inbox.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "phone_link/inbox.h"
#include "phone_link_fixture.h"
#include "support/loopback_listener.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

constexpr const char* kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSecond = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";  // upper case: folded by the link

json next_reply(PhoneConnection& connection) {
  auto reply = connection.read_reply();
  return reply ? *reply : json("no reply");
}

// Opens a connection and sends the phone's offer of `offer`, expecting "ready"; the connection is left open
// for the upload. None (with a failure recorded) when it cannot be opened or written to.
std::unique_ptr<PhoneConnection> offered_upload(PhoneStandIn& phone, const json& offer) {
  auto connection = PhoneConnection::open(phone.link());
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return nullptr;
  }
  const json body = {{"v", 1}, {"op", "send"}, {"token", phone.token()}, {"recording", offer}};
  if (!(*connection)->write(body.dump() + "\n")) {
    ADD_FAILURE() << "the offer could not be written";
    return nullptr;
  }
  EXPECT_EQ(next_reply(**connection), (json{{"ok", true}, {"status", "ready"}}));
  return std::move(*connection);
}

class PhoneTransfer : public PhoneLinkFixture {
 protected:
  std::int64_t int_of(const std::string& sql) {
    auto db = open_plain(temp_.path() / "corvalune.db");
    return query_int(db, sql);
  }
};

TEST_F(PhoneTransfer, PairedPhoneDeliversTwoRecordingsThatBecomeSavedRecordings) {
  create_link();
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(wait_ready());

  PhoneStandIn phone = scanned_phone();
  EXPECT_EQ(phone.link().name, link_->mac_name);
  ASSERT_EQ(advertised_.size(), 1u);
  EXPECT_EQ(advertised_[0].type, "_corvalune._tcp");
  EXPECT_EQ(advertised_[0].txt, (std::vector<std::string>{"v=1", "id=" + phone.link().mac_id}));
  EXPECT_EQ(advertised_[0].instance_name, "Corvalune " + phone.link().mac_id.substr(0, 6));

  auto paired = phone.pair("  Ana's phone\x07 ", "android");
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ((*paired)["ok"], true);
  EXPECT_EQ((*paired)["macName"], link_->mac_name);
  EXPECT_EQ((*paired)["deviceId"].get<std::string>().size(), 25u);
  EXPECT_EQ((*paired)["token"].get<std::string>().size(), 43u);
  // One window pairs one phone; the token itself is never stored.
  PhoneStandIn second(phone.link());
  EXPECT_EQ(*second.pair("Other"), (json{{"ok", false}, {"error", "pairing_closed"}}));
  const auto view = command("phone_link_state");
  ASSERT_EQ(view["devices"].size(), 1u);
  EXPECT_EQ(view["devices"][0]["name"], "Ana's phone");
  EXPECT_EQ(view["devices"][0]["platform"], "android");
  EXPECT_FALSE(view["devices"][0].contains("tokenSha256"));
  EXPECT_TRUE(view["pairing"].is_null());
  EXPECT_EQ(setting(phone_link::text::kDevicesKey).find(phone.token()), std::string::npos);

  EXPECT_EQ(replied(phone.hello()), (json{{"ok", true}, {"macName", link_->mac_name}, {"accepting", true}}));
  const std::int64_t started = (base::clock().unix_seconds() - 3600) * 1000;
  const std::string first = make_flac(25'000), second_audio = make_flac(12'000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(replied(phone.send(kFirst, started, 25'000, first)), (json{{"ok", true}, {"status", "received"}}));
  EXPECT_EQ(replied(phone.send(kSecond, started + 60'000, 12'000, second_audio)),
            (json{{"ok", true}, {"status", "received"}}));

  // Both are imported one after the other, each with the stand-in's transcript, and leave the inbox.
  ASSERT_TRUE(
      eventually([&] { return int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL") == 2; },
                 std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return inbox_files().empty(); }));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE import_digest LIKE 'phone-audio:%'"), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions s WHERE (SELECT COUNT(*) FROM utterances u WHERE "
                   "u.session_id = s.id) = 0"),
            0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM session_labels WHERE label = 'Android'"), 2);
  EXPECT_EQ(int_of("SELECT MIN(started_at) FROM sessions"), started / 1000);
  // Offered again, the computer says it holds them already (the ids are remembered, in lower case).
  EXPECT_EQ(replied(phone.send(kSecond, started + 60'000, 12'000, second_audio)),
            (json{{"ok", true}, {"status", "received"}}));
  EXPECT_NE(setting(phone_link::text::kReceivedKey).find("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
            std::string::npos);
}

TEST_F(PhoneTransfer, RefusedAndBrokenPeersLeaveNothingInTheInbox) {
  create_link();
  PhoneStandIn phone = paired_phone();
  const std::string audio = make_flac(3'000);
  const std::int64_t started = base::clock().unix_millis() - 60'000;

  // A link whose certificate does not match the pinned fingerprint: the phone says nothing to it.
  PairingLink forged = phone.link();
  forged.fingerprint[0] = forged.fingerprint[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(PhoneStandIn(forged).request({{"v", 1}, {"op", "hello"}}).error().text(),
            "fingerprint mismatch");

  // A token of no paired phone.
  PhoneStandIn stranger(phone.link());
  stranger.set_token("not-a-token");
  EXPECT_EQ(*stranger.hello(), (json{{"ok", false}, {"error", "unauthorized"}}));
  EXPECT_EQ(*stranger.send(kFirst, started, 3'000, audio), (json{{"ok", false}, {"error", "unauthorized"}}));

  // A phone that stops halfway and closes its sending side.
  {
    auto connection = offered_upload(phone, recording_offer(kFirst, started, 3'000, audio));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write(audio.substr(0, audio.size() / 2)));
    connection->shutdown_write();
    EXPECT_EQ(next_reply(*connection), (json{{"ok", false}, {"error", "timeout"}}));
  }
  EXPECT_TRUE(inbox_files().empty());

  // A wrong digest is found after every byte arrived.
  {
    json offer = recording_offer(kFirst, started, 3'000, audio);
    offer["sha256"] = std::string(64, 'a');
    auto connection = offered_upload(phone, offer);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->write(audio));
    EXPECT_EQ(next_reply(*connection), (json{{"ok", false}, {"error", "hash_mismatch"}}));
  }
  EXPECT_TRUE(inbox_files().empty());
  ASSERT_TRUE(eventually([&] { return link_->active_connections.load() == 0; }));
  EXPECT_FALSE(link_->receiving.load());
}

TEST_F(PhoneTransfer, StalledPeersAreClosedAtTheirDeadlines) {
  // Short enough that the test ends soon, long enough that the TLS handshake (held to the request read
  // limit), the pairing and the offer are not cut off by them on a busy machine: a sanitized build on two
  // loaded cores took more than 3 s for one handshake.
  auto& timings = phone_->options.timings;
  timings.request_read = scaled(std::chrono::seconds(8));
  timings.transfer_read = std::chrono::seconds(2);
  timings.request_total = scaled(std::chrono::seconds(10));
  timings.connection_total = scaled(std::chrono::seconds(14));
  const auto patience = scaled(std::chrono::seconds(40));
  create_link();
  PhoneStandIn phone = paired_phone();
  const std::string audio = make_flac(3'000);
  const std::int64_t started = base::clock().unix_millis() - 60'000;

  // A request line that stalls, one that trickles in a byte at a time, and a handshake trickled over
  // plain TCP: each is closed without a reply, the last two by the request's own deadline.
  {
    auto connection = PhoneConnection::open(phone.link());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->write(R"({"v":1,"op":"hel)"));
    EXPECT_TRUE((*connection)->closed_by_server(patience));
  }
  {
    auto connection = PhoneConnection::open(phone.link());
    ASSERT_TRUE(connection);
    bool closed = false;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!closed && std::chrono::steady_clock::now() < give_up) {
      if (!(*connection)->write(" ")) break;
      closed = (*connection)->closed_by_server(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed);
  }
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(testing::connect_to_loopback(fd, phone.link().port));
    const char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a ClientHello record announcing 512 bytes
    bool closed = false;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (std::size_t sent = 0; !closed && std::chrono::steady_clock::now() < give_up; ++sent) {
      const char byte = sent < sizeof hello_start ? hello_start[sent] : 0;
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        closed = true;
        break;
      }
      pollfd ready{fd, POLLIN, 0};
      char sink[64];
      if (::poll(&ready, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) closed = true;
    }
    ::close(fd);
    EXPECT_TRUE(closed);
  }
  // A slow-loris upload: a byte now and then keeps every read alive, but not the connection's total deadline.
  {
    auto connection = offered_upload(phone, recording_offer(kFirst, started, 3'000, audio));
    ASSERT_TRUE(connection);
    std::optional<json> last;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (std::size_t sent = 0; sent < audio.size() && !last && std::chrono::steady_clock::now() < give_up;
         ++sent) {
      if (!connection->write(audio.substr(sent, 1))) break;
      last = connection->read_reply(std::chrono::milliseconds(100));
    }
    if (!last) last = connection->read_reply(patience);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (json{{"ok", false}, {"error", "timeout"}}));
  }
  EXPECT_TRUE(inbox_files().empty());
  ASSERT_TRUE(eventually([&] { return link_->active_connections.load() == 0; }));
  EXPECT_FALSE(link_->receiving.load());
}

TEST_F(PhoneTransfer, OneTransferAtATimeAndTheRequestLineLimit) {
  // The held transfer waits for its bytes while a second phone and a hello are answered: on a busy
  // machine that takes longer than the short read limit the other cases use.
  phone_->options.timings.transfer_read = std::chrono::seconds(10);
  create_link();
  PhoneStandIn phone = paired_phone();
  const std::string audio = make_flac(2'000);
  const std::int64_t started = base::clock().unix_millis() - 60'000;

  // The first phone holds the transfer open; a second offer is refused as busy while hello still answers.
  auto holding = offered_upload(phone, recording_offer(kFirst, started, 2'000, audio));
  ASSERT_TRUE(holding);
  EXPECT_EQ(replied(phone.send(kSecond, started, 2'000, audio)), (json{{"ok", false}, {"error", "busy"}}));
  EXPECT_EQ(replied(phone.hello())["ok"], true);
  ASSERT_TRUE(holding->write(audio));
  EXPECT_EQ(next_reply(*holding), (json{{"ok", true}, {"status", "received"}}));

  // 8192 bytes of JSON and a line feed are read; one byte more is refused.
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    std::string line = R"({"v":1,"op":"hello","token":"nobody"})";
    line.insert(line.size() - 1, size - line.size(), ' ');
    auto connection = PhoneConnection::open(phone.link());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->write(line + "\n"));
    EXPECT_EQ(next_reply(**connection)["error"], size == 8192 ? "unauthorized" : "invalid") << size;
  }
}

TEST_F(PhoneTransfer, AFullInboxIsReportedByHelloAndRefusedBySend) {
  create_link();
  PhoneStandIn phone = paired_phone();
  std::filesystem::create_directories(temp_ / "phone-inbox");
  for (int i = 0; i < 50; ++i) {
    phone_link::InboxItem item;
    item.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    item.sha256 = std::string(64, '0');
    ASSERT_TRUE(phone_link::write_inbox_item(temp_ / "phone-inbox", item));
  }
  EXPECT_EQ(replied(phone.hello()),
            (json{{"ok", true}, {"macName", link_->mac_name}, {"accepting", false}, {"reason", "storage"}}));
  EXPECT_EQ(replied(phone.send(kFirst, base::clock().unix_millis(), 1'000, make_flac(1'000))),
            (json{{"ok", false}, {"error", "storage"}}));
}

TEST_F(PhoneTransfer, LastSeenMovesAtMostOnceAMinute) {
  base::ManualClock& clock = manual_clock(1'800'000'000'000);
  create_link();
  PhoneStandIn phone = paired_phone();
  auto last_seen = [&] { return command("phone_link_state")["devices"][0]["lastSeenAt"]; };
  EXPECT_EQ(last_seen(), 1'800'000'000);
  clock.advance(std::chrono::seconds(10));
  ASSERT_EQ(replied(phone.hello())["ok"], true);
  EXPECT_EQ(last_seen(), 1'800'000'000);
  clock.advance(std::chrono::seconds(50));
  ASSERT_EQ(replied(phone.hello())["ok"], true);
  EXPECT_EQ(last_seen(), 1'800'000'060);
}

TEST_F(PhoneTransfer, OfferRefusedUpFrontWhenTheDiskCannotHoldIt) {
  phone_->options.free_space = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(1000);
  };
  create_link();
  PhoneStandIn phone = paired_phone();
  const std::string audio = make_flac(1'000);
  EXPECT_EQ(replied(phone.send(kFirst, base::clock().unix_millis(), 1'000, audio)),
            (json{{"ok", false}, {"error", "storage"}}));
  EXPECT_TRUE(inbox_files().empty());
}

TEST_F(PhoneTransfer, RemovingAPhoneRevokesItAtOnce) {
  create_link();
  PhoneStandIn phone = paired_phone();
  const std::string id = command("phone_link_state")["devices"][0]["id"];
  EXPECT_EQ(replied(phone.hello())["ok"], true);
  const auto emitted = shell_.emitted().size();
  const auto view = command("remove_phone", json{{"id", id}}.dump());
  EXPECT_TRUE(view["devices"].empty());
  EXPECT_GT(shell_.emitted().size(), emitted);
  EXPECT_EQ(replied(phone.hello()), (json{{"ok", false}, {"error", "unauthorized"}}));
  const auto again = shell_.emitted().size();
  EXPECT_EQ(call("remove_phone", json{{"id", id}}.dump()),
            lib::testing::rejected("No paired phone has that id."));
  EXPECT_EQ(shell_.emitted().size(), again);
  EXPECT_EQ(setting(phone_link::text::kDevicesKey), "[]");
}

}  // namespace
}  // namespace corvalune::testing
