// The socket itself: framing, the folder and file it lives in, who may connect, the session cap, slow
// and silent peers, and stopping.

#include "mcp/listener.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/sha256.h"
#include "mcp/lifecycle.h"
#include "mcp/mcp_fixture.h"
#include "mcp/texts.h"
#include "mcp/wire/socket_path.h"
#include "support/descriptors.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

json invalid(std::string_view message) {
  return {{"ok", false}, {"error", {{"code", "invalid_argument"}, {"message", message}, {"retryable", false}}}};
}

// The request line of a client asking for the tool list.
std::string list_tools_line(const mcp::IssuedClient& client) {
  return json({{"client_id", client.client_id},
               {"token", client.secret},
               {"request_id", "1"},
               {"operation", "list_tools"}})
             .dump() +
         "\n";
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::optional<std::string> last_error(mcp::McpService& service) {
  return service.shared()->last_error.with_locked([](const auto& error) { return error; });
}

TEST_F(McpServiceTest, FramingOfTheRequestLine) {
  start_listener();
  const auto client = issue({});
  const std::string head = json({{"client_id", client.client_id}, {"token", client.secret}, {"request_id", "1"},
                                 {"operation", "list_tools"}})
                               .dump();
  // Exactly the limit, newline included (JSON allows the padding), is read; one byte more is not.
  const std::string at_limit = head + std::string(1'048'576 - head.size() - 1, ' ') + "\n";
  EXPECT_EQ(raw(at_limit)["ok"], true);
  EXPECT_EQ(raw(head + std::string(1'048'576 - head.size(), ' ') + "\n"), invalid("MCP IPC request is too large."));
  // No newline before the end of the stream; two lines (the second is ignored).
  EXPECT_EQ(raw(head)["ok"], true);
  const std::string twice = talk(socket_, head + "\n" + head + "\n");
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 1);
  // Not an IpcRequest.
  const std::string bad = "Invalid Corvalune MCP IPC request.";
  for (const std::string& line :
       {std::string(R"({"client_id":"a","client_id":"b","token":"t","request_id":"1","operation":"list_tools"})"),
        std::string(R"({"client_id":"a","token":"t","request_id":"1","operation":"call_tool","tool":"x"})"),
        std::string(R"({"client_id":"a","token":"t","request_id":"1","operation":"dance"})"),
        std::string(R"({"client_id":1,"token":"t","request_id":"1","operation":"list_tools"})"),
        std::string(R"({"client_id":"a","token":"t","request_id":"1","operation":"list_tools"} x)"),
        std::string(200, '[') + std::string(200, ']')}) {
    EXPECT_EQ(raw(line + "\n"), invalid(bad)) << line.substr(0, 80);
  }
  // Unknown members are ignored; null arguments reach the dispatcher.
  EXPECT_EQ(raw(head.substr(0, head.size() - 1) + R"(,"trace":1,"tool":"x"})" + "\n")["ok"], true);
  const json null_arguments =
      raw(json({{"client_id", client.client_id}, {"token", client.secret}, {"request_id", "1"},
                {"operation", "call_tool"}, {"tool", "get_corvalune_status"}, {"arguments", nullptr}})
              .dump() +
          "\n");
  EXPECT_EQ(null_arguments, invalid("Tool arguments must be a JSON object."));
  // Bytes that are not UTF-8, or nothing at all: closed without a reply.
  EXPECT_EQ(talk(socket_, "{\"client_id\":\"\xff\"}\n"), "");
  EXPECT_EQ(talk(socket_, ""), "");
  // The error object holds exactly its three members, in order, and the reply no "result".
  const std::string refused = talk(socket_, "[]\n");
  EXPECT_EQ(refused, R"({"ok":false,"error":{"code":"invalid_argument","message":"Invalid Corvalune MCP IPC request.","retryable":false}})"
                     "\n");
}

TEST_F(McpServiceTest, FolderAndSocketAreTheOwnersOnly) {
  const std::string folder = (dir_ / "run").string();
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  start_listener();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(socket_), 0600u);
  EXPECT_EQ(std::filesystem::status(socket_).type(), std::filesystem::file_type::socket);
  // A restart replaces its own leftover socket.
  mcp::stop_service(*service_);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(socket_); }));
  start_listener();
  EXPECT_EQ(last_error(*service_), std::nullopt);
}

TEST_F(McpServiceTest, UnsafeSocketPathsAreRefused) {
  struct Case {
    std::string socket;  // relative to the test folder unless absolute; "" for a bare name
    std::function<void(const std::string&)> prepare;
    std::string error;   // with the path in place of {}
  };
  const auto in_folder = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  };
  const std::string refusal = std::string(mcp::texts::kNotOwnerSocket) + " ";
  const std::vector<Case> cases = {
      {"held/mcp.sock",
       [&](const std::string& path) {
         in_folder(path);
         std::ofstream(path) << "not a socket";
       },
       refusal + "{} is not a socket."},
      {"link/mcp.sock",
       [&](const std::string& path) {
         in_folder(path);
         std::filesystem::create_directories(dir_ / "elsewhere");
         std::filesystem::create_symlink(dir_ / "elsewhere", path);
       },
       refusal + "{} is a symbolic link."},
      // A link made in advance that leads nowhere yet: binding would create the socket where it points.
      {"dangling/mcp.sock",
       [&](const std::string& path) {
         in_folder(path);
         std::filesystem::create_symlink(dir_ / "not-yet", path);
       },
       refusal + "{} is a symbolic link."},
      {"bare", nullptr, std::string(mcp::texts::kNoParent)},
  };
  for (const Case& c : cases) {
    const std::string path = c.socket == "bare" ? "mcp.sock" : (dir_ / c.socket).string();
    if (c.prepare) c.prepare(path);
    environment_->set("CORVALUNE_MCP_SOCKET", path);
    mcp::setup_service(host_);
    ASSERT_TRUE(eventually([&] { return !service_->shared()->running.load(); })) << c.socket;
    EXPECT_EQ(last_error(*service_), fmt::format(fmt::runtime(c.error), path)) << c.socket;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "not-yet")));
  // A folder of another owner (as root, /tmp's owner is root too, so a folder handed to nobody).
  if (::geteuid() == 0) {
    const std::string foreign = (dir_ / "foreign").string();
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    environment_->set("CORVALUNE_MCP_SOCKET", foreign + "/mcp.sock");
    mcp::setup_service(host_);
    ASSERT_TRUE(eventually([&] { return !service_->shared()->running.load(); }));
    EXPECT_EQ(last_error(*service_), std::string(mcp::texts::kNotOwnerDirectory));
  }
  // Without HOME the owner cannot be told.
  environment_->set("CORVALUNE_MCP_SOCKET", socket_);
  environment_->unset("HOME");
  mcp::setup_service(host_);
  ASSERT_TRUE(eventually([&] { return !service_->shared()->running.load(); }));
  EXPECT_EQ(last_error(*service_), std::string(mcp::texts::kResolveUser));
}

// Without an override the socket lives in the session's runtime folder, or else in a folder of a random
// name that the pointer under HOME names; a folder another user made at the old fixed name in /tmp
// changes nothing.
TEST_F(McpServiceTest, TheSocketLivesInTheRuntimeFolderOrWhereThePointerSays) {
  environment_->unset("CORVALUNE_MCP_SOCKET");
  std::string squatted;
  if (::geteuid() == 0) {
    base::Sha256 hash;
    hash.update(dir_.path().string());
    const base::Sha256Digest digest = hash.finish();
    squatted = "/tmp/digital.yorv.corvalune-" +
               base::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
    std::filesystem::create_directories(squatted);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }
  const std::string pointer = mcp::wire::pointer_path(dir_.path().string());
  const auto pointed = [&] {
    std::ifstream in(pointer);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const auto serves = [&](const std::string& path) {
    socket_ = path;
    const auto client = issue({});
    return raw(list_tools_line(client))["ok"] == true;
  };

  // The runtime folder.
  const std::string runtime = (dir_ / "xdg").string();
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  environment_->set("XDG_RUNTIME_DIR", runtime);
  const std::string in_runtime = runtime + "/digital.yorv.corvalune/corvalune-mcp-v1.sock";
  EXPECT_EQ(mcp::wire::socket_path(*environment_), in_runtime);
  socket_ = in_runtime;
  start_listener();
  EXPECT_EQ(last_error(*service_), std::nullopt);
  EXPECT_TRUE(serves(in_runtime));
  EXPECT_EQ(mode_of(runtime + "/digital.yorv.corvalune"), 0700u);
  EXPECT_EQ(pointed(), in_runtime);  // for a server started without XDG_RUNTIME_DIR
  EXPECT_EQ(mode_of(pointer), 0600u);
  mcp::stop_service(*service_);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(in_runtime); }));

  // No runtime folder: a new private folder of a random name in /tmp, found through the pointer.
  environment_->unset("XDG_RUNTIME_DIR");
  std::filesystem::remove(pointer);
  EXPECT_EQ(mcp::wire::socket_path(*environment_), std::nullopt);
  mcp::setup_service(host_);
  ASSERT_TRUE(eventually([&] {
    const auto found = mcp::wire::socket_path(*environment_);
    return found && std::filesystem::exists(*found);
  })) << last_error(*service_).value_or("no socket and no error");
  const std::string temporary = *mcp::wire::socket_path(*environment_);
  const std::string folder = std::filesystem::path(temporary).parent_path().string();
  EXPECT_TRUE(folder.starts_with("/tmp/digital.yorv.corvalune-")) << folder;
  EXPECT_NE(folder, squatted);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(serves(temporary));
  // A restart keeps its folder while it is still private and ours.
  mcp::stop_service(*service_);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(temporary); }));
  start_listener();
  EXPECT_EQ(mcp::wire::socket_path(*environment_), temporary);
  mcp::stop_service(*service_);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(temporary); }));
  // A folder that is no longer private is left for a new one.
  ::chmod(folder.c_str(), 0755);
  mcp::setup_service(host_);
  ASSERT_TRUE(eventually([&] {
    const auto found = mcp::wire::socket_path(*environment_);
    return found && *found != temporary && std::filesystem::exists(*found);
  })) << last_error(*service_).value_or("no socket and no error");
  const std::string renewed =
      std::filesystem::path(*mcp::wire::socket_path(*environment_)).parent_path().string();
  EXPECT_TRUE(serves(*mcp::wire::socket_path(*environment_)));
  mcp::stop_service(*service_);

  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(renewed);
  if (!squatted.empty()) std::filesystem::remove_all(squatted);
}

// Without an override or a runtime folder the pointer under HOME is written; links made in advance at its
// folder or at its partial file are refused by name rather than followed.
TEST_F(McpServiceTest, LinksMadeInAdvanceAtThePointerAreNotFollowed) {
  environment_->unset("CORVALUNE_MCP_SOCKET");
  environment_->unset("XDG_RUNTIME_DIR");
  const std::string pointer = mcp::wire::pointer_path(dir_.path().string());
  const std::filesystem::path folder = std::filesystem::path(pointer).parent_path();
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    std::filesystem::path link;
    std::filesystem::path target;
  };
  const Case cases[] = {
      {folder, elsewhere},
      {pointer + ".partial", elsewhere / "written"},
      {pointer + ".partial", pointer + ".partial"},  // a link to itself
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(c.link.parent_path());
    std::filesystem::create_symlink(c.target, c.link);
    mcp::setup_service(host_);
    ASSERT_TRUE(eventually([&] { return !service_->shared()->running.load(); })) << c.link;
    EXPECT_EQ(last_error(*service_),
              "Refusing to write the MCP socket pointer: " + c.link.string() + " is a symbolic link.");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.link;
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
  }
  // Once the link is gone the listener starts, and its socket is found through the pointer.
  std::filesystem::remove_all(folder);
  mcp::setup_service(host_);
  ASSERT_TRUE(eventually([&] {
    const auto found = mcp::wire::socket_path(*environment_);
    return found && std::filesystem::exists(*found);
  })) << last_error(*service_).value_or("no socket and no error");
  const std::string temporary = *mcp::wire::socket_path(*environment_);
  mcp::stop_service(*service_);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(temporary); }));
  std::filesystem::remove_all(std::filesystem::path(temporary).parent_path());
}

TEST_F(McpServiceTest, APeerOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_listener();
  const auto client = issue({});
  // Opened up on purpose, so that only the peer check stands between the other user and the service.
  ::chmod((dir_ / "run").c_str(), 0777);
  ::chmod(socket_.c_str(), 0777);
  ::chmod(dir_.path().c_str(), 0755);
  const std::string line = list_tools_line(client);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string reply = talk(socket_, line);
    const ssize_t written = ::write(pipe_fds[1], reply.data(), reply.size());
    ::_exit(written < 0 ? 3 : 0);
  }
  ::close(pipe_fds[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(reply, "");  // connected, and closed without a word
  EXPECT_EQ(raw(line)["ok"], true);
}

TEST_F(McpServiceTest, SessionCapFloodAndSlowPeersLeaveTheServiceAnswering) {
  start_listener();
  const auto client = issue({});
  const std::string line = list_tools_line(client);
  // Peers that connect and never send a line hold no session: a real client is served while a dozen of
  // them wait, more than the waiting places, so the oldest have been let go.
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(connect_socket(socket_));
    ASSERT_GE(silent.back(), 0);
  }
  // Accepted in the order they came, so the silent ones are waiting when the client's line arrives.
  EXPECT_EQ(raw(line)["ok"], true);
  EXPECT_EQ(service_->shared()->active_sessions.load(), 0u);
  // A client whose secret does not match is refused without a session.
  EXPECT_EQ(request({.client_id = client.client_id, .secret = "wrong"}, {{"operation", "list_tools"}})["error"]["code"],
            "permission_denied");
  // Four requests in flight hold every session: a fifth is told so at once.
  service_->shared()->active_sessions.store(4);
  const json busy = raw(line);
  service_->shared()->active_sessions.store(0);
  EXPECT_EQ(busy["error"]["code"], "rate_limited");
  EXPECT_EQ(busy["error"]["message"], mcp::texts::kFourSessions);
  EXPECT_EQ(busy["error"]["retry_after_ms"], 3000);
  EXPECT_EQ(busy["error"]["retryable"], true);
  // A slow peer that keeps sending a byte now and then (each well within any per-read time-out) is cut
  // off at its first line's deadline like the silent ones: its sends start failing long before it gives up.
  const int slow = connect_socket(socket_);
  ASSERT_GE(slow, 0);
  bool cut_off = false;
  std::thread trickle([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      if (::send(slow, " ", 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer's own pace, not a wait
    }
  });
  trickle.join();
  EXPECT_TRUE(cut_off);
  ::close(slow);
  // Every silent peer is closed: the ones let go early after the busy answer, the others at their
  // deadline without a word.
  int let_go = 0;
  for (const int fd : silent) {
    const timeval patience{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string said;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) said.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0) << "closed by the service";
    if (!said.empty()) {
      const json told = json::parse(said);
      EXPECT_EQ(told["error"]["code"], "rate_limited");
      // No session was in use: it is told the service is busy, not that four sessions are active.
      EXPECT_EQ(told["error"]["message"], mcp::texts::kBusy);
      EXPECT_EQ(told["error"]["retry_after_ms"], 3000);
      ++let_go;
    }
    ::close(fd);
  }
  EXPECT_GT(let_go, 0);
  EXPECT_EQ(raw(line)["ok"], true);

  // 200 peers at once: each gets a reply or the busy answer, and the service answers afterwards.
  std::vector<std::thread> flood;
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back([&] {
      const std::string reply = talk(socket_, line);
      if (reply.find("\"ok\":true") != std::string::npos) ++served;
      if (reply.find(std::string(mcp::texts::kFourSessions)) != std::string::npos ||
          reply.find(std::string(mcp::texts::kBusy)) != std::string::npos)
        ++refused;
    });
  }
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(served + refused, 200);
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(eventually([&] { return service_->shared()->active_sessions.load() == 0; }));
  EXPECT_EQ(raw(line)["ok"], true);
}

// A client whose line has begun to come keeps its waiting place when silent peers take all the others:
// the silent ones are let go, oldest first, and the client is served once the rest of its line arrives.
TEST_F(McpServiceTest, AClientWhoseLineHasBegunIsNotLetGoForSilentPeers) {
  // The client's line may take its time here: a busy machine must not end it at its deadline before
  // the silent peers have been let go.
  mcp::ListenerTimings patient = kTestTimings;
  patient.first_line_timeout = std::chrono::seconds(20);
  auto service = mcp::McpService::create(patient);
  ASSERT_TRUE(service) << service.error();
  service_ = *service;
  host_.service = service_;
  start_listener();
  const auto client = issue({});
  const std::string line = list_tools_line(client);
  const std::size_t half = line.size() / 2;
  const int talker = connect_socket(socket_);
  ASSERT_GE(talker, 0);
  ASSERT_EQ(::send(talker, line.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  // Twelve silent peers for eight places: four of them are let go, never the talker.
  std::vector<int> silent;
  // Closed however the test ends, so the peers still waiting do not wait out their deadline.
  const std::unique_ptr<void, std::function<void(void*)>> closing(&silent, [&](void*) {
    for (const int fd : silent) ::close(fd);
    ::close(talker);
  });
  for (int i = 0; i < 12; ++i) {
    silent.push_back(connect_socket(socket_));
    ASSERT_GE(silent.back(), 0);
  }
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(silent.front(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char told[4096];
  const ssize_t got = ::recv(silent.front(), told, sizeof told, 0);
  ASSERT_GT(got, 0) << "the oldest silent peer is told the service is busy";
  EXPECT_EQ(json::parse(std::string(told, static_cast<std::size_t>(got)))["error"]["message"], mcp::texts::kBusy);
  ASSERT_EQ(::send(talker, line.data() + half, line.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size() - half));
  ::setsockopt(talker, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string reply;
  char buffer[65536];
  for (ssize_t n; reply.find('\n') == std::string::npos && (n = ::recv(talker, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ASSERT_FALSE(reply.empty()) << "the talker was closed unanswered";
  EXPECT_EQ(json::parse(reply)["ok"], true) << reply;
}

TEST_F(McpServiceTest, RunningOutOfDescriptorsOnlyPausesTheListener) {
  start_listener();
  const ThreadWatch listener("corvalune-mcp-l");
  ASSERT_TRUE(listener.found());
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size());
  {
    // The connection comes while the listener's accept fails for want of a descriptor.
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Two more sleeps than at the connection mean a whole turn of its loop has met it.
    const auto at_connect = listener.sleeps();
    ASSERT_TRUE(at_connect);
    EXPECT_TRUE(eventually([&] { return listener.sleeps().value_or(0) >= *at_connect + 2; }));
  }

  // The service is still there, and the connection that came meanwhile is answered.
  EXPECT_TRUE(service_->shared()->running.load());
  const auto client = issue({});
  const std::string line = list_tools_line(client);
  ASSERT_EQ(::send(waiting, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string reply;
  char buffer[65536];
  for (ssize_t n; reply.find('\n') == std::string::npos && (n = ::recv(waiting, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(waiting);
  ASSERT_FALSE(reply.empty()) << "the connection was closed unanswered";
  EXPECT_EQ(json::parse(reply)["ok"], true) << reply;
}

// The listener sleeps without a time-out: a stop reaches it through its wake descriptor, at rest and
// while it rests short of descriptors (when a connection to wake it could not be made either). Its rest
// here outlasts every wait of the test, so only the wake can end it in time.
TEST_F(McpServiceTest, AStopReachesTheListenerAtOnceAtRestAndWhileShortOfDescriptors) {
  mcp::ListenerTimings resting = kTestTimings;
  resting.accept_poll = std::chrono::minutes(1);
  for (const bool short_of_descriptors : {false, true}) {
    SCOPED_TRACE(short_of_descriptors ? "short of descriptors" : "at rest");
    auto service = mcp::McpService::create(resting);
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    host_.service = service_;
    start_listener();
    const ThreadWatch listener("corvalune-mcp-l");
    ASSERT_TRUE(listener.found());
    // The stop runs on a thread made beforehand, which needs no descriptor of its own.
    std::atomic<bool> go{false};
    std::atomic<bool> stopped{false};
    const auto release = [&] {
      go.store(true);
      go.notify_all();
    };
    std::jthread stopper([&] {
      go.wait(false);
      mcp::stop_service(*service_);
      stopped.store(true);
    });
    // Let go however the case ends, so the thread is joined.
    const std::unique_ptr<void, std::function<void(void*)>> releasing(&go, [&](void*) { release(); });
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size());
    {
      std::optional<DescriptorsTaken> taken;
      if (short_of_descriptors) {
        taken.emplace();
        ASSERT_TRUE(taken->full());
        const auto at_connect = listener.sleeps();
        ASSERT_TRUE(at_connect);
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Woken by the connection, refused a descriptor for it, and asleep again: resting.
        ASSERT_TRUE(
            eventually([&] { return listener.sleeps().value_or(0) > *at_connect && listener.asleep(); }));
      }
      release();
      EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stop waited for the listener's rest";
    }
    ::close(waiting);
    EXPECT_FALSE(service_->shared()->running.load());
  }
}

TEST_F(McpServiceTest, StopEndsTheListenerAndRequestsInFlight) {
  // Stopping before any start raises nothing and leaves one generation.
  mcp::stop_service(*service_);
  EXPECT_FALSE(service_->shared()->running.load());
  EXPECT_EQ(service_->shared()->generation.load(), 1u);

  start_listener();
  const auto client = issue({});
  // A request in flight is answered "revoked" when its flag is raised by the stop.
  const int fd = connect_socket(socket_);
  ASSERT_GE(fd, 0);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  service_->request_cancellations().with_locked([&](auto& map) { map["someone"].push_back(flag); });
  mcp::stop_service(*service_);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(service_->shared()->running.load());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket_); }));
  ::close(fd);
  // Off and on again: one listener bound, no error from the old one.
  start_listener();
  mcp::stop_service(*service_);
  start_listener();
  EXPECT_EQ(last_error(*service_), std::nullopt);
  EXPECT_EQ(request(client, {{"operation", "list_tools"}})["ok"], true);
}

}  // namespace
}  // namespace corvalune::testing
