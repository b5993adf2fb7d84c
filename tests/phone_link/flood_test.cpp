// Strangers on the network at the link's door: idle TCP connections from one address and from several
// while a paired phone still gets its answer over TLS, across a restart too, and handshakes that never
// finish closed at their own deadline. Other loopback addresses (127.0.0.x) stand for other machines.

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "phone_link/admission.h"
#include "phone_link_fixture.h"
#include "support/loopback_listener.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PhoneLinkFlood : public PhoneLinkFixture {
 protected:
  void SetUp() override {
    PhoneLinkFixture::SetUp();
    // A real link's request limits: a stranger is not let go early by a short read limit, so only the
    // door and the handshake deadline can keep the phones served.
    auto& timings = phone_->options.timings;
    timings.request_read = 15s;
    timings.request_total = 30s;
    timings.tls_handshake = 60s;  // the flood holds its places for the whole test
  }

  void TearDown() override {
    for (int fd : open_) ::close(fd);
    if (restarted_) phone_link::shutdown(*restarted_);
    PhoneLinkFixture::TearDown();
  }

  // A TCP connection from `source` that never says a word; -1 when it could not be made.
  int stranger(const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    const sockaddr_in address = testing::loopback_address(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      ADD_FAILURE() << "no connection from " << source;
      return -1;
    }
    open_.push_back(fd);
    return fd;
  }

  // Whether the link ended the connection (its end of stream or a reset) within `wait`.
  static bool closed_by_link(int fd, std::chrono::milliseconds wait = 10s) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char sink[64];
    return ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0;
  }

  // A paired phone that paired from `source`, presenting its certificate from the start when asked to.
  PhoneStandIn phone_paired_from(const std::string& source, bool with_certificate = false) {
    PhoneStandIn phone = scanned_phone();
    if (with_certificate) phone.present_certificate();
    phone.connect_from(source);
    auto paired = phone.pair("Ana's phone");
    EXPECT_TRUE(paired && (*paired)["ok"] == true) << (paired ? paired->dump() : paired.error().text());
    port_ = phone.link().port;
    // The pairing connection has ended: the flood alone fills the places.
    EXPECT_TRUE(eventually([&] { return link_->active_connections.load() == 0; }));
    return phone;
  }

  // Stops the link and creates it again as the next start of the application does (it was left on).
  void restart_link(PhoneStandIn& phone) {
    phone_link::shutdown(*phone_);
    restarted_.reset(
        new phone_link::Services{phone_->shell, phone_->store, phone_->capture, {}, phone_->options});
    phone_link::create_phone_link(*restarted_, temp_.path());
    link_ = restarted_->link.get();
    ASSERT_TRUE(link_);
    port_ = link_->locked([](phone_link::LinkState& state) {
      return state.listener ? state.listener->port : std::uint16_t{0};
    });
    ASSERT_NE(port_, 0) << phone_link::view(link_.get());
    phone.link().port = port_;
  }

  // Idle strangers from two machines hold every place they can get while a paired phone, which showed
  // its certificate at pairing or later with its token, is served in the link's next run.
  void strangers_from_two_addresses_after_a_restart(bool at_pairing) {
    create_link();
    PhoneStandIn phone = phone_paired_from("127.0.0.2", at_pairing);
    if (!at_pairing) {
      phone.present_certificate();
      auto hello = phone.hello();
      ASSERT_TRUE(hello && (*hello)["ok"] == true) << (hello ? hello->dump() : hello.error().text());
    }
    // After a restart nothing the link saw in memory is left, and the phone comes from a new address.
    restart_link(phone);
    phone.connect_from("127.0.0.5");
    // More idle connections from each machine than it gets places: every place strangers get, and the
    // machines' share of the paired phones' room, is held for the rest of the test.
    for (const char* source : {"127.0.0.1", "127.0.0.3"})
      for (std::size_t i = 0;
           i < phone_link::kMaxStrangerConnectionsPerPeer + phone_link::kPairedPhoneRoomPerPeer + 2; ++i)
        (void)stranger(source);
    ASSERT_TRUE(eventually([&] {
      return link_->active_connections.load() ==
             phone_link::kMaxStrangerConnections + 2 * phone_link::kPairedPhoneRoomPerPeer;
    })) << link_->active_connections.load();
    // A stranger from a third machine that presents a certificate of its own is closed right after its
    // handshake, its request unanswered.
    PhoneStandIn impostor(phone.link());
    impostor.present_certificate();
    impostor.connect_from("127.0.0.7");
    EXPECT_FALSE(impostor.hello());

    // The paired phone is served, request after request, and an upload goes through.
    for (int round = 0; round < 5; ++round) {
      auto hello = phone.hello();
      ASSERT_TRUE(hello) << "round " << round << ": " << hello.error();
      EXPECT_EQ((*hello)["ok"], true);
    }
    const std::string audio = make_flac(1'000);
    auto sent = phone.send("0f8fad5b-d9cb-469f-a165-70867728950e", base::clock().unix_millis() - 60'000,
                           1'000, audio);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (json{{"ok", true}, {"status", "received"}}));
  }

  std::unique_ptr<phone_link::Services> restarted_;  // the link's next run
  std::uint16_t port_ = 0;
  std::vector<int> open_;
};

TEST_F(PhoneLinkFlood, IdleStrangersFromOneAddressLeaveRoomForAPairedPhone) {
  create_link();
  PhoneStandIn phone = phone_paired_from("127.0.0.2");
  // Three times as many idle connections as strangers get places, all from one machine: it keeps its
  // share of theirs and of the paired phones' room, the rest are closed at the door.
  std::vector<int> flood;
  for (std::size_t i = 0; i < 3 * phone_link::kMaxStrangerConnections; ++i)
    flood.push_back(stranger("127.0.0.1"));
  const auto kept = [&] {
    return static_cast<std::size_t>(
        std::count_if(flood.begin(), flood.end(), [](int fd) { return !closed_by_link(fd, 0ms); }));
  };
  ASSERT_TRUE(eventually([&] {
    return kept() == phone_link::kMaxStrangerConnectionsPerPeer + phone_link::kPairedPhoneRoomPerPeer;
  })) << kept();

  // The phone, from an address the link has never seen, is served while the flood holds its places.
  phone.connect_from("127.0.0.5");
  auto hello = phone.hello();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["ok"], true);
  EXPECT_EQ((*hello)["accepting"], true);
}

TEST_F(PhoneLinkFlood, StrangersFromSeveralAddressesCannotShutOutAPhoneThatProvedItsToken) {
  create_link();
  PhoneStandIn phone = phone_paired_from("127.0.0.2");
  // Idle connections from three machines take every place strangers get, and their share of the paired
  // phones' room, which this phone (presenting no certificate) cannot use.
  for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4"})
    for (std::size_t i = 0; i < phone_link::kMaxStrangerConnectionsPerPeer + 2; ++i) (void)stranger(source);
  ASSERT_TRUE(eventually([&] {
    return link_->active_connections.load() ==
           phone_link::kMaxStrangerConnections + 3 * phone_link::kPairedPhoneRoomPerPeer;
  }));
  // The address the phone proved its token from keeps room of its own, and hello and an upload both go
  // through.
  auto hello = phone.hello();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["ok"], true);
  const std::string audio = make_flac(1'000);
  auto sent =
      phone.send("0f8fad5b-d9cb-469f-a165-70867728950e", base::clock().unix_millis() - 60'000, 1'000, audio);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (json{{"ok", true}, {"status", "received"}}));
}

// Two idle connections from each of twenty machines, each reopened as soon as the link closes it, hold
// every place at the door; a paired phone presenting its certificate from an address it has not used
// lately still gets in, time after time, and takes an idle stranger's place.
TEST_F(PhoneLinkFlood, StrangersReopeningFromManyAddressesCannotShutOutAPairedPhone) {
  create_link();
  PhoneStandIn phone = phone_paired_from("127.0.0.2", /*with_certificate=*/true);
  std::vector<std::string> sources;
  for (int i = 10; i < 30; ++i) sources.push_back("127.0.0." + std::to_string(i));
  // A connection from `source`, or -1.
  const auto connect_from = [this](const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    const sockaddr_in address = testing::loopback_address(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    ::close(fd);
    return -1;
  };
  std::vector<std::pair<std::string, int>> flood;
  for (const std::string& source : sources)
    for (int copy = 0; copy < 2; ++copy) flood.emplace_back(source, connect_from(source));
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reopened{0};
  std::thread reopen([&] {
    while (!stop.load()) {
      std::vector<pollfd> ready;
      for (const auto& entry : flood) ready.push_back({entry.second, POLLIN, 0});
      if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < flood.size(); ++i) {
        char sink[64];
        if (!(ready[i].revents & (POLLIN | POLLHUP | POLLERR)) || ::recv(flood[i].second, sink, sizeof sink, MSG_DONTWAIT) > 0)
          continue;
        if (const int fd = connect_from(flood[i].first); fd >= 0) {
          ::close(std::exchange(flood[i].second, fd));
          ++reopened;
        }
      }
    }
  });
  // Every place strangers get and the paired phones' room are held, and the rest are being turned away.
  const bool full = eventually([&] {
    return link_->active_connections.load() >= phone_link::kMaxStrangerConnections + phone_link::kPairedPhoneRoom &&
           reopened.load() > 0;
  });

  phone.connect_from("127.0.0.50");
  std::vector<std::string> failures;
  for (int round = 0; round < 8; ++round) {
    auto hello = phone.hello();
    if (!hello || (*hello)["ok"] != true) failures.push_back(hello ? hello->dump() : hello.error().text());
  }
  stop.store(true);
  reopen.join();
  for (const auto& entry : flood)
    if (entry.second >= 0) open_.push_back(entry.second);
  EXPECT_TRUE(full) << link_->active_connections.load();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(PhoneLinkFlood, AHandshakeThatNeverFinishesIsClosedAtItsDeadline) {
  // Short beside the test's waits, long beside a paired phone's handshake on a loaded machine.
  phone_->options.timings.tls_handshake = 2s;
  create_link();
  PhoneStandIn phone = phone_paired_from("127.0.0.2");
  // A connection that never starts TLS.
  EXPECT_TRUE(closed_by_link(stranger("127.0.0.1")));
  // One that trickles a ClientHello a byte at a time, each byte well inside the read limit.
  const int fd = stranger("127.0.0.1");
  const char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a ClientHello record announcing 512 bytes
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (std::size_t sent = 0; !closed && std::chrono::steady_clock::now() < give_up; ++sent) {
    const char byte = sent < sizeof hello_start ? hello_start[sent] : 0;
    closed = ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || closed_by_link(fd, 100ms);
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(eventually([&] { return link_->active_connections.load() == 0; }));
  // The phone's own handshake is well inside the deadline.
  auto hello = phone.hello();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["ok"], true);
}

TEST_F(PhoneLinkFlood, APhoneThatShowedItsCertificateAtPairingIsServedAfterARestart) {
  strangers_from_two_addresses_after_a_restart(true);
}

TEST_F(PhoneLinkFlood, APhoneThatShowedItsCertificateWithItsTokenIsServedAfterARestart) {
  strangers_from_two_addresses_after_a_restart(false);
}

TEST(PhoneLinkPeers, AnIpv6PeerIsItsSlash64) {
  struct Case {
    const char* address;
    const char* peer;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases) {
    sockaddr_storage storage{};
    if (in_addr v4{}; ::inet_pton(AF_INET, c.address, &v4) == 1) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr = v4;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &address->sin6_addr), 1) << c.address;
    }
    EXPECT_EQ(phone_link::peer_key(reinterpret_cast<sockaddr*>(&storage)), c.peer) << c.address;
  }
  // Two addresses of one /64 share one peer's places at the door.
  phone_link::Admission admission;
  std::vector<std::shared_ptr<phone_link::AdmissionTicket>> held;
  for (std::size_t i = 0;
       i < phone_link::kMaxStrangerConnectionsPerPeer + phone_link::kPairedPhoneRoomPerPeer; ++i)
    held.push_back(admission.admit("2001:db8:1:2::/64"));
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& ticket) { return ticket != nullptr; }));
  EXPECT_FALSE(admission.admit("2001:db8:1:2::/64"));
  EXPECT_TRUE(admission.admit("2001:db8:1:3::/64"));
}

}  // namespace
}  // namespace corvalune::testing
