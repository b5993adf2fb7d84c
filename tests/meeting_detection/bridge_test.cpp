// The browser bridge end to end: the bridge runs here, the real executable runs in its relay mode, and the
// test plays the browser extension on the relay's standard input and output. Raw loopback clients try
// the attacks the handshake must refuse.

#include "native_messaging/bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/guarded.h"
#include "meeting_presence/presence.h"
#include "native_messaging/auth.h"
#include "native_messaging/endpoint.h"
#include "native_messaging/frame.h"
#include "support/descriptors.h"
#include "support/loopback_listener.h"
#include "support/pipe_text.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;
using testing::eventually;

std::uint64_t now_ms() {
  return meeting_presence::now_ms();
}

// Waits up to `deadline` for a frame on a descriptor; nothing at the end of the stream or on time-out.
std::optional<json> next_frame(int fd, Channel channel,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  auto frame = read_frame(fd, kMaxFrameBytes, channel);
  if (!frame || !*frame) return std::nullopt;
  return **frame;
}

// The next frame of the given type, skipping heartbeats and others.
std::optional<json> frame_of_type(int fd, Channel channel, std::string_view type) {
  for (int i = 0; i < 20; ++i) {
    auto frame = next_frame(fd, channel);
    if (!frame) return std::nullopt;
    if ((*frame)["type"] == type) return frame;
  }
  return std::nullopt;
}

class Relay {
 public:
  Relay(const std::string& origin, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("CORVALUNE_DATA_DIR="))
        environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CORVALUNE_APPLICATION_BINARY;
    std::string argument = origin;
    char* argv[] = {program.data(), argument.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] { stderr_.drain(fd); });
  }
  ~Relay() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
    stderr_reader_.join();
  }
  void send(const json& message) { ASSERT_TRUE(write_frame(stdin_, message, Channel::stream)); }
  std::optional<json> expect(std::string_view type) { return frame_of_type(stdout_, Channel::stream, type); }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string error_text() {
    std::unique_lock lock(stderr_.mutex);
    stderr_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return stderr_.closed; });
    return stderr_.text;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  testing::PipeText stderr_;
  std::thread stderr_reader_;
};

struct Recorded {
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<detected_meetings::MeetingDetection> reminders;
  int closes = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeHooks hooks;
    hooks.emit = [this](std::string_view event, std::string payload, std::optional<std::string>) {
      recorded_.with_locked([&](Recorded& r) { r.events.emplace_back(event, payload); });
    };
    hooks.show_reminder = [this](detected_meetings::MeetingDetection detection) {
      recorded_.with_locked([&](Recorded& r) { r.reminders.push_back(detection); });
    };
    hooks.close_reminder = [this] { recorded_.with_locked([](Recorded& r) { ++r.closes; }); };
    bridge_ = NativeMessagingBridge::start(dir_ / "data", home_environment(), {true, true, false}, presence_,
                                           std::move(hooks));
    ASSERT_TRUE(bridge_->available()) << bridge_->start_error().value_or("");
  }
  void TearDown() override { bridge_->stop(); }
  base::Environment home_environment() const {
    return base::Environment({"HOME=" + (dir_ / "home").string()});
  }
  std::vector<std::string> relay_env() const {
    return {"HOME=" + (dir_ / "home").string(), "CORVALUNE_DATA_DIR=" + (dir_ / "data").string()};
  }
  template <class F>
  auto recorded(F f) {
    return recorded_.with_locked(f);
  }
  json hello(std::string client = "client-1") const {
    return {{"type", "corvalune:hello"},
            {"protocolVersion", 1},
            {"extensionVersion", "1.4.0"},
            {"clientId", client}};
  }
  json meet_page(bool present, std::string phase, std::uint64_t at) const {
    return {{"type", "corvalune:meet-page"},
            {"protocolVersion", 1},
            {"tabId", 3},
            {"detectedAtMs", at},
            {"present", present},
            {"phase", phase},
            {"meetingKey", "abc-defg-hij"},
            {"title", " Design review "},
            {"pageInstanceId", "page-1"},
            {"callInstanceId", "call-1"},
            {"participantCount", 4}};
  }
  int connect_raw(std::uint16_t port = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(testing::connect_to_loopback(fd, port ? port : bridge_->port()));
    return fd;
  }
  std::string token() const {
    return read_endpoint_file(dir_ / "data" / std::string(kEndpointFileName))->token;
  }
  // A loopback client that proves the token and says hello as the relay does; -1 when it was not served.
  int authenticated_raw(const std::string& client, int connected = -1) const {
    const std::string origin = allowed_origin();
    const std::string nonce(64, 'b');
    const int fd = connected >= 0 ? connected : connect_raw();
    if (!write_frame(fd, json{{"type", kAuthRequestType}, {"origin", origin}, {"nonce", nonce}})) return -1;
    auto challenge = next_frame(fd, Channel::socket);
    if (!challenge) return -1;
    const auto proof = compute_proof(
        "client", token(), client_proof_nonce(nonce, (*challenge)["nonce"].get<std::string>()), origin);
    if (!write_frame(fd, json{{"type", kAuthConfirmType}, {"proof", proof}}) ||
        !write_frame(fd, hello(client)) || !frame_of_type(fd, Channel::socket, "corvalune:status")) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  testing::TempDir dir_;
  std::shared_ptr<meeting_presence::MeetingPresence> presence_ =
      std::make_shared<meeting_presence::MeetingPresence>();
  base::Guarded<Recorded> recorded_;
  std::shared_ptr<NativeMessagingBridge> bridge_;
};

TEST_F(BridgeTest, FakeExtensionThroughTheRealRelay) {
  Relay relay(allowed_origin(), relay_env());
  relay.send(hello());
  auto status = relay.expect("corvalune:status");
  ASSERT_TRUE(status) << relay.error_text();
  EXPECT_EQ((*status)["detectionEnabled"], true);
  auto beat = relay.expect("corvalune:heartbeat");
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["recording"], false);
  ASSERT_TRUE(eventually([&] { return bridge_->connected_clients() == 1; }));

  // The Meet page joins: one candidate, shown as the detected-meeting reminder.
  relay.send(meet_page(true, "joined", now_ms()));
  ASSERT_TRUE(eventually([&] { return recorded([](Recorded& r) { return !r.reminders.empty(); }); }));
  const auto reminder = recorded([](Recorded& r) { return r.reminders.back(); });
  EXPECT_EQ(reminder.call_instance_id, "call-1");
  EXPECT_EQ(reminder.page_title, "Design review");
  EXPECT_EQ(reminder.participant_count, 4u);
  EXPECT_EQ(bridge_->integration_status()["detectionStatus"], "joined");

  // A recording starts: the extension hears of it, and its speaker events build the timeline.
  const std::uint64_t started = now_ms();
  bridge_->listening_started(started);
  auto announced = relay.expect("corvalune:recording-started");
  ASSERT_TRUE(announced);
  const std::string key = (*announced)["config"]["documentId"];
  EXPECT_TRUE(key.starts_with("recording-"));
  EXPECT_EQ(key.size(), 42u);
  relay.send({{"type", "corvalune:event"},
              {"protocolVersion", 1},
              {"documentId", key},
              {"tabId", 3},
              {"detectedAtMs", started + 10},
              {"event", "active-speaker-changed"},
              {"payload", {{"participantId", "p1"}, {"participantName", "Ann"}}}});
  relay.send({{"type", "corvalune:event"},
              {"protocolVersion", 1},
              {"documentId", key + "x"},
              {"tabId", 4},
              {"detectedAtMs", started + 10},
              {"event", "context-heartbeat"}});
  ASSERT_TRUE(eventually([&] {
    auto record = bridge_->attribution_copy();
    return record && record->sources.size() == 1 && record->sources.begin()->second.current_speaker;
  }));
  bridge_->publish_recording_state();
  ASSERT_TRUE(relay.expect("corvalune:recording-stopped"));
  EXPECT_FALSE(bridge_->attribution_copy());

  // The page leaves: no candidate, the reminder closes.
  const int closes = recorded([](Recorded& r) { return r.closes; });
  relay.send(meet_page(false, "left", now_ms()));
  ASSERT_TRUE(eventually([&] { return recorded([](Recorded& r) { return r.closes; }) > closes; }));
  EXPECT_FALSE(bridge_->detected_candidate(now_ms()));

  // The browser closes the relay's input: the application ends the connection and the relay exits cleanly.
  relay.close_stdin();
  EXPECT_EQ(relay.wait_exit(), 0);
  ASSERT_TRUE(eventually([&] { return bridge_->connected_clients() == 0; }));
}

TEST_F(BridgeTest, RelayRefusesAnotherOriginAndAWrongToken) {
  {
    Relay relay("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", relay_env());
    EXPECT_EQ(relay.wait_exit(), 1);
    EXPECT_EQ(relay.error_text(), "");
  }
  const auto path = dir_ / "data" / std::string(kEndpointFileName);
  ASSERT_TRUE(write_endpoint_file(path, {2, bridge_->port(), std::string(64, 'f'), 1}));
  Relay relay(allowed_origin(), relay_env());
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_EQ(relay.error_text(), "[corvalune-native] Corvalune bridge authentication failed\n");
  EXPECT_EQ(bridge_->connected_clients(), 0u);
}

TEST_F(BridgeTest, ReplayedProofIsRefused) {
  const std::string origin = allowed_origin();
  const std::string nonce(64, 'a');
  const json request{{"type", kAuthRequestType}, {"origin", origin}, {"nonce", nonce}};
  json confirmation;
  {
    // An honest exchange, watched by someone who keeps the two messages the client sent.
    const int fd = connect_raw();
    ASSERT_TRUE(write_frame(fd, request));
    auto challenge = next_frame(fd, Channel::socket);
    ASSERT_TRUE(challenge);
    EXPECT_EQ((*challenge)["proof"], compute_proof("server", token(), nonce, origin));
    confirmation = {
        {"type", kAuthConfirmType},
        {"proof",
         compute_proof("client", token(), client_proof_nonce(nonce, (*challenge)["nonce"].get<std::string>()),
                       origin)}};
    ASSERT_TRUE(write_frame(fd, confirmation));
    ASSERT_TRUE(write_frame(fd, hello("honest")));
    EXPECT_TRUE(frame_of_type(fd, Channel::socket, "corvalune:status"));
    ::close(fd);
  }
  // The same two messages again, on a new connection: the server's fresh nonce makes the old proof wrong.
  const int fd = connect_raw();
  ASSERT_TRUE(write_frame(fd, request));
  ASSERT_TRUE(next_frame(fd, Channel::socket));
  ASSERT_TRUE(write_frame(fd, confirmation));
  (void)write_frame(fd, hello("replayer"));
  EXPECT_FALSE(next_frame(fd, Channel::socket));  // closed without a status
  ::close(fd);
}

// Whether the peer ended the connection (end of stream or reset) within `wait`.
bool closed_by_bridge(int fd, std::chrono::milliseconds wait) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0) return false;
  char sink[64];
  return ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0;
}

// Loopback connections that trickle a handshake frame (one announcing 4000 bytes) a byte at a time, well
// inside the per-read limit, until the test ends.
class Tricklers {
 public:
  Tricklers(std::vector<int> fds, std::chrono::milliseconds every) : fds_(std::move(fds)) {
    thread_ = std::jthread([this, every](std::stop_token stop) {
      const std::uint32_t length = 4000;
      char prefix[4];
      std::memcpy(prefix, &length, sizeof prefix);
      for (std::size_t sent = 0; !stop.stop_requested(); ++sent) {
        const char byte = sent < sizeof prefix ? prefix[sent] : ' ';
        for (int fd : fds_) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Tricklers() {
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::jthread thread_;
};

TEST_F(BridgeTest, OversizedPreAuthFrameAndSurplusConnectionsAreClosed) {
  const int big = connect_raw();
  const std::uint32_t length = kMaxFrameBytes;
  ASSERT_EQ(::send(big, &length, 4, 0), 4);
  EXPECT_FALSE(next_frame(big, Channel::socket));
  ::close(big);

  // Authenticated clients fill every place: one more connection is closed at the door.
  std::vector<int> clients;
  for (std::size_t i = 0; i < kMaxBridgeConnections; ++i) {
    clients.push_back(authenticated_raw("client-" + std::to_string(i)));
    ASSERT_GE(clients.back(), 0) << i;
  }
  ASSERT_TRUE(eventually([&] {
    const int extra = connect_raw();
    (void)write_frame(
        extra,
        json{{"type", kAuthRequestType}, {"origin", allowed_origin()}, {"nonce", std::string(64, 'c')}});
    const bool closed = closed_by_bridge(extra, std::chrono::milliseconds(200));
    ::close(extra);
    return closed;
  }));
  for (int fd : clients) ::close(fd);
  // The bridge serves again once they are gone.
  ASSERT_TRUE(eventually(
      [&] {
        Relay relay(allowed_origin(), relay_env());
        relay.send(hello());
        return relay.expect("corvalune:status").has_value();
      },
      std::chrono::seconds(20)));
}

TEST_F(BridgeTest, RunningOutOfDescriptorsOnlyPausesTheDoor) {
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  testing::ThreadWatch door("corvalune-nativ");
  ASSERT_TRUE(door.found());
  testing::TcpAcceptQueue queue(bridge_->port());
  ASSERT_TRUE(queue.readable());
  {
    // Every descriptor this process may open is taken, so the door's accept fails for want of one.
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_TRUE(testing::connect_to_loopback(waiting, bridge_->port()));
    ASSERT_TRUE(eventually([&] { return queue.holds_one() && door.asleep(); }));
  }
  // The connection that came while nothing could be opened is served, and so are later ones.
  const int served = authenticated_raw("waited", waiting);
  EXPECT_GE(served, 0);
  const int later = authenticated_raw("later");
  EXPECT_GE(later, 0);
  if (served >= 0) ::close(served);
  if (later >= 0) ::close(later);
}

TEST_F(BridgeTest, AFloodOfSlowHandshakesNeverShutsTheExtensionOut) {
  // Clients that authenticated before the flood, leaving two places.
  std::vector<int> clients;
  for (std::size_t i = 0; i < kMaxBridgeConnections - 2; ++i) {
    clients.push_back(authenticated_raw("before-" + std::to_string(i)));
    ASSERT_GE(clients.back(), 0) << i;
  }
  // Twice as many trickling connections as strangers get places, each byte well inside the read limit.
  std::vector<int> flood;
  for (std::size_t i = 0; i < 2 * kMaxUnauthenticatedBridgeConnections; ++i) flood.push_back(connect_raw());
  Tricklers tricklers(flood, std::chrono::milliseconds(300));
  // The older ones make way for the newer: no more than the unauthenticated places stay open.
  ASSERT_TRUE(eventually([&] {
    return std::count_if(flood.begin(), flood.end(), [](int fd) {
             return !closed_by_bridge(fd, std::chrono::milliseconds(0));
           }) <= static_cast<long>(kMaxUnauthenticatedBridgeConnections);
  }));

  // The extension, through the real relay, is served at once while the flood goes on…
  Relay relay(allowed_origin(), relay_env());
  relay.send(hello("during"));
  ASSERT_TRUE(relay.expect("corvalune:status")) << relay.error_text();
  // …and so is one more authenticated client, which takes the last place.
  clients.push_back(authenticated_raw("last"));
  ASSERT_GE(clients.back(), 0);
  // The clients from before the flood were never touched: they all hear the recording start.
  ASSERT_TRUE(eventually([&] { return bridge_->connected_clients() == clients.size() + 1; }));
  bridge_->listening_started(now_ms());
  for (int fd : clients) EXPECT_TRUE(frame_of_type(fd, Channel::socket, "corvalune:recording-started"));
  EXPECT_TRUE(relay.expect("corvalune:recording-started"));
  for (int fd : clients) ::close(fd);
}

// Loopback clients that flood the bridge with connections until the test ends (a minute at most): each
// thread holds `held` connections, half of them with half a frame sent, and opens a new one whenever the
// bridge drops one.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, int threads, std::size_t held) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, held](std::stop_token stop) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<int> open;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
          while (open.size() < held) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!testing::connect_to_loopback(fd, port)) {
              ::close(fd);
              break;
            }
            if (open.size() % 2 == 1) {
              const char half_frame[] = {100, 0, 0, 0, '{'};
              (void)::send(fd, half_frame, sizeof half_frame, MSG_NOSIGNAL);
            }
            open.push_back(fd);
          }
          std::vector<pollfd> watched;
          for (int fd : open) watched.push_back({fd, POLLIN, 0});
          // The flood's own pace between looks at what the bridge dropped.
          if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
          for (const pollfd& entry : watched) {
            char sink[64];
            if (entry.revents == 0 || ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
            ::close(entry.fd);
            std::erase(open, entry.fd);
            ++dropped_;
          }
        }
        for (int fd : open) ::close(fd);
      });
    }
  }
  // Connections the bridge has ended so far.
  std::size_t dropped() const { return dropped_.load(); }

 private:
  std::atomic<std::size_t> dropped_{0};
  std::vector<std::jthread> threads_;
};

TEST_F(BridgeTest, AConnectionFloodNeverKeepsTheRealRelayOut) {
  // Eight threads holding twice as many connections as strangers get places, reopening every one the
  // bridge drops, from before the relay starts until it is done.
  ConnectionFlood flood(bridge_->port(), 8, 2 * kMaxUnauthenticatedBridgeConnections / 8);
  ASSERT_TRUE(eventually([&] { return flood.dropped() >= 2 * kMaxUnauthenticatedBridgeConnections; },
                         std::chrono::seconds(30)));
  // The extension through the real relay, time after time, each within the relay's own limits (two
  // seconds to connect and to hear the challenge, or it gives up).
  for (int round = 0; round < 5; ++round) {
    Relay relay(allowed_origin(), relay_env());
    relay.send(hello("during-" + std::to_string(round)));
    ASSERT_TRUE(relay.expect("corvalune:status")) << "round " << round << ": " << relay.error_text();
  }
}

TEST_F(BridgeTest, TheHandshakeDeadlineEndsATricklerAndRefusalsAreNotLoggedOneByOne) {
  BridgeTimings timings;
  timings.handshake = std::chrono::milliseconds(300);
  auto quick = NativeMessagingBridge::start(dir_ / "quick", home_environment(), {true, false, false},
                                            presence_, {}, timings);
  ASSERT_TRUE(quick->available());
  {
    Tricklers trickler({connect_raw(quick->port())}, std::chrono::milliseconds(100));
    EXPECT_TRUE(eventually([&] { return closed_by_bridge(trickler.fds()[0], std::chrono::milliseconds(0)); },
                           std::chrono::seconds(20)));
  }
  // Refused handshakes, wrong ones and slow ones, leave at most one line between them.
  ::testing::internal::CaptureStderr();
  std::vector<int> refused;
  for (std::size_t i = 0; i < 2 * kMaxBridgeConnections; ++i) {
    refused.push_back(connect_raw(quick->port()));
    if (i % 2 == 0) {
      const std::uint32_t length = kMaxFrameBytes;
      (void)::send(refused.back(), &length, sizeof length, MSG_NOSIGNAL);
    }
  }
  const bool all_closed = eventually(
      [&] {
        return std::all_of(refused.begin(), refused.end(),
                           [](int fd) { return closed_by_bridge(fd, std::chrono::milliseconds(0)); });
      },
      std::chrono::seconds(20));
  quick->stop();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (int fd : refused) ::close(fd);
  EXPECT_TRUE(all_closed);
  EXPECT_LE(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST_F(BridgeTest, HelloRules) {
  struct Case {
    json hello;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{{"type", "corvalune:hello"}, {"protocolVersion", 2}, {"extensionVersion", "1"}, {"clientId", "c"}},
       false},
      {{{"type", "corvalune:hello"}, {"protocolVersion", 300}, {"extensionVersion", "1"}, {"clientId", "c"}},
       false},
      {{{"type", "corvalune:hello"},
        {"protocolVersion", 1},
        {"extensionVersion", "1"},
        {"clientId", std::string(128, 'c')}},
       true},
      {{{"type", "corvalune:hello"},
        {"protocolVersion", 1},
        {"extensionVersion", "1"},
        {"clientId", std::string(129, 'c')}},
       false},
      {{{"type", "corvalune:hello"}, {"protocolVersion", 1}, {"extensionVersion", "1"}, {"clientId", "a\tb"}},
       false},
      {{{"type", "corvalune:hello"},
        {"protocolVersion", 1},
        {"extensionVersion", std::string(33, 'v')},
        {"clientId", "c"}},
       false},
      {json::array({"corvalune:hello", 1, "1.0", "array-client"}), true},
  };
  for (const auto& c : cases) {
    Relay relay(allowed_origin(), relay_env());
    relay.send(c.hello);
    EXPECT_EQ(relay.expect("corvalune:status").has_value(), c.accepted) << c.hello.dump();
  }
}

}  // namespace
}  // namespace corvalune::native_messaging

namespace corvalune::native_messaging {
namespace {

// Every heartbeat refreshes the presence: with nothing found, the reminder window (the main thread's) is
// left alone; only a window that was shown is closed, once, when its meeting goes.
TEST_F(BridgeTest, TheReminderWindowIsClosedOnlyAfterAShow) {
  auto counts = [&] {
    return recorded([](Recorded& r) { return std::pair{r.reminders.size(), r.closes}; });
  };
  auto report = [&](bool present, std::string phase, std::uint64_t at, std::string call) {
    json message = meet_page(present, std::move(phase), at);
    message["callInstanceId"] = std::move(call);
    bridge_->handle_meet_page("c", message);
  };
  for (int i = 0; i < 3; ++i) bridge_->refresh_presence();
  EXPECT_EQ(counts(), (std::pair<std::size_t, int>{0, 0}));

  const std::uint64_t now = now_ms();
  report(true, "joined", now, "call-1");
  ASSERT_EQ(counts().first, 1u);
  report(false, "left", now + 1, "call-1");
  EXPECT_EQ(counts(), (std::pair<std::size_t, int>{1, 1}));
  for (int i = 0; i < 3; ++i) bridge_->refresh_presence();
  EXPECT_EQ(counts().second, 1);

  // A later meeting shows the window again, and its end closes it again.
  report(true, "joined", now + 2, "call-2");
  ASSERT_EQ(counts().first, 2u);
  report(false, "left", now + 3, "call-2");
  bridge_->refresh_presence();
  EXPECT_EQ(counts(), (std::pair<std::size_t, int>{2, 2}));
}

TEST_F(BridgeTest, MeetPageReportRules) {
  const std::uint64_t now = now_ms();
  auto page = [&](std::int64_t tab, std::uint64_t at, std::string phase = "joined") {
    json message = meet_page(true, std::move(phase), at);
    message["tabId"] = tab;
    message["pageInstanceId"] = "page-" + std::to_string(tab);
    message["callInstanceId"] = "call-" + std::to_string(tab);
    return message;
  };
  auto tabs = [&] {
    std::vector<std::string> sessions;
    for (const auto& o : bridge_->page_observations()) sessions.push_back(o.session_id);
    return sessions;
  };
  // The report window: 30 s back and 5 s ahead, inclusive.
  bridge_->handle_meet_page("c", page(1, now - 30'500));
  bridge_->handle_meet_page("c", page(2, now + 6'000));
  EXPECT_TRUE(tabs().empty());
  bridge_->handle_meet_page("c", page(3, now - 29'000));
  bridge_->handle_meet_page("c", page(4, now + 4'000));
  EXPECT_EQ(tabs(), (std::vector<std::string>{"page-3", "page-4"}));
  // An older report for the same tab changes nothing, even when it says the page left.
  auto stale_left = meet_page(false, "left", now - 29'500);
  stale_left["tabId"] = 3;
  bridge_->handle_meet_page("c", stale_left);
  EXPECT_EQ(bridge_->page_observations()[0].phase, meeting_presence::Phase::joined);
  // A newer one marks it left; a ninth page then evicts it before any older present page.
  auto left = meet_page(false, "left", now);
  left["tabId"] = 3;
  bridge_->handle_meet_page("c", left);
  for (std::int64_t tab = 5; tab <= 10; ++tab) bridge_->handle_meet_page("c", page(tab, now - 1'000));
  ASSERT_EQ(tabs().size(), 8u);
  bridge_->handle_meet_page("c", page(11, now));
  const auto after = tabs();
  EXPECT_EQ(after.size(), 8u);
  EXPECT_EQ(std::count(after.begin(), after.end(), "page-3"), 0);
  // Participant counts outside 1..10000 are dropped; 10000 is kept.
  for (const auto& [count, kept] :
       std::vector<std::pair<int, bool>>{{0, false}, {10'001, false}, {10'000, true}}) {
    auto message = page(4, now + 4'000);
    message["participantCount"] = count;
    bridge_->handle_meet_page("c", message);
    const auto observations = bridge_->page_observations();
    const auto found = std::find_if(observations.begin(), observations.end(),
                                    [](const auto& o) { return o.session_id == "page-4"; });
    ASSERT_NE(found, observations.end());
    EXPECT_EQ(found->participant_count.has_value(), kept) << count;
  }
  // Two joined calls: no candidate.
  EXPECT_FALSE(bridge_->detected_candidate(now));
  // With detection off, reports are ignored.
  bridge_->detection_enabled = false;
  bridge_->clear_pages();
  bridge_->handle_meet_page("c", page(12, now));
  EXPECT_TRUE(tabs().empty());
}

}  // namespace
}  // namespace corvalune::native_messaging

namespace corvalune::native_messaging {
namespace {

TEST_F(BridgeTest, HeartbeatsExpireOldPagesAndTheStopReachesTheClient) {
  // A second bridge with a short heartbeat and page lifetime, beside the fixture's (which keeps its file).
  BridgeTimings timings;
  timings.heartbeat = std::chrono::milliseconds(200);
  // Pages expire by the clock, so the test leaves wide margins: the old page has a second left when it is
  // reported (the count of two is read microseconds later, even on a loaded machine), the fresh one eight.
  timings.page_expiry_ms = 3'000;
  auto quick = NativeMessagingBridge::start(dir_ / "quick", home_environment(), {true, false, false},
                                            presence_, {}, timings);
  ASSERT_TRUE(quick->available());
  Relay relay(allowed_origin(),
              {"HOME=" + (dir_ / "home").string(), "CORVALUNE_DATA_DIR=" + (dir_ / "quick").string()});
  relay.send(hello());
  ASSERT_TRUE(relay.expect("corvalune:status"));
  ASSERT_TRUE(relay.expect("corvalune:heartbeat"));
  ASSERT_TRUE(relay.expect("corvalune:heartbeat"));  // the periodic one
  ASSERT_TRUE(eventually([&] { return quick->connected_clients() == 1; }));

  auto old_page = meet_page(true, "joined", now_ms() - 2'000);
  quick->handle_meet_page("client-1", old_page);
  auto fresh_page = meet_page(true, "joined", now_ms() + 5'000);
  fresh_page["tabId"] = 9;
  fresh_page["pageInstanceId"] = "page-9";
  quick->handle_meet_page("client-1", fresh_page);
  ASSERT_EQ(quick->page_observations().size(), 2u);
  ASSERT_TRUE(eventually([&] { return quick->page_observations().size() == 1; }));
  EXPECT_EQ(quick->page_observations()[0].session_id, "page-9");

  quick->stop();
  EXPECT_TRUE(relay.expect("corvalune:recording-stopped"));
  EXPECT_EQ(relay.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quick" / std::string(kEndpointFileName)));
}

// Started while its data folder's disk is full, the bridge listens without its endpoint file and writes
// it once the disk frees, so relays find it without a restart.
TEST(BridgeOnAFullDisk, TheEndpointFileIsWrittenOnceItCanBe) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  testing::on_a_small_disk(data, 1, [&](testing::Findings& findings) {
    testing::fill(data);
    BridgeTimings timings;
    timings.endpoint_retry = std::chrono::milliseconds(20);
    timings.endpoint_retry_longest = std::chrono::milliseconds(100);
    auto bridge = NativeMessagingBridge::start(data, base::Environment({"HOME=" + (dir / "home").string()}),
                                               {true, false, false},
                                               std::make_shared<meeting_presence::MeetingPresence>(), {}, timings);
    if (!bridge->available()) return findings.fail("the bridge did not start: " + bridge->start_error().value_or(""));
    const auto endpoint = data / kEndpointFileName;
    if (std::filesystem::exists(endpoint)) findings.fail("an endpoint file was written on the full disk");
    std::filesystem::remove(data / "filler");
    if (!eventually([&] { return read_endpoint_file(endpoint).has_value(); }, std::chrono::seconds(20)))
      findings.fail("no endpoint file after the disk freed");
    else if (read_endpoint_file(endpoint)->port != bridge->port())
      findings.fail("the endpoint file names another port");
    bridge->stop();
    if (std::filesystem::exists(endpoint)) findings.fail("the endpoint file outlived the bridge");
  });
}

}  // namespace
}  // namespace corvalune::native_messaging
