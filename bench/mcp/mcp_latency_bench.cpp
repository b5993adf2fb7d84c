// One MCP tool call end to end: a JSON-RPC tools/call of "list_recordings" (ten recordings) written to
// the real corvalune-mcp on its standard input, forwarded over the per-user socket to the application's
// listener, executed, audited and answered, beside the same query made directly on the store and the
// same request sent straight to the socket. Prints p50 and p95 of each and the latency the bridge adds.
//
// Goal: the path through corvalune-mcp adds at most 2 ms (p50) to the direct query. The bare pipe round
// trip to a child process shows what the machine's scheduling costs at the moment of the run.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/environment.h"
#include "mcp/lifecycle.h"
#include "mcp/list_recordings.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"

extern char** environ;

namespace {

using namespace corvalune;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 400;
constexpr int kWarmUp = 20;
constexpr double kGoalAddedMs = 2.0;

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};

Percentiles percentiles(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis[millis.size() * 95 / 100]};
}

template <class F>
Percentiles time_calls(F call) {
  for (int i = 0; i < kWarmUp; ++i) call();
  std::vector<double> millis;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    call();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Stays under the client's budget of 20 requests at once, one more per second.
  }
  return percentiles(std::move(millis));
}

// The server process with pipes on its standard input and output.
struct Server {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  std::string buffer;

  void write_line(const json& message) {
    const std::string line = message.dump() + "\n";
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t sent = ::write(to, left.data(), left.size());
      if (sent <= 0) std::abort();
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  json read_line() {
    for (;;) {
      if (const auto newline = buffer.find('\n'); newline != std::string::npos) {
        json message = json::parse(buffer.substr(0, newline));
        buffer.erase(0, newline + 1);
        return message;
      }
      char chunk[65536];
      const ssize_t got = ::read(from, chunk, sizeof chunk);
      if (got <= 0) std::abort();
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
};

Server start_process(const char* program, std::vector<std::string> environment) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> env;
  for (std::string& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  Server server;
  if (posix_spawn(&server.pid, program, &actions, nullptr, argv, env.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  server.to = in[1];
  server.from = out[0];
  return server;
}

std::string socket_call(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) std::abort();
  std::string reply;
  char chunk[65536];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return reply;
}

}  // namespace

int main() {
  bench::TempFolder folder;
  const std::string socket = (folder.path() / "run" / "mcp.sock").string();
  ::setenv("CORVALUNE_MCP_SOCKET", socket.c_str(), 1);
  ::setenv("HOME", folder.path().c_str(), 1);

  // A store with ten finished recordings and one client that may list them.
  std::shared_ptr<store::StoreHandle> store = bench::must(store::StoreHandle::open(folder.path() / "data"));
  {
    auto db = bench::must(store->connection());
    for (int i = 0; i < 10; ++i) {
      bench::must(db->execute_batch(fmt::format(
          "INSERT INTO sessions(started_at, ended_at, title, created_at, updated_at) VALUES({0}, {0} + 1800, "
          "'Meeting {1}', {0}, {0});",
          1'700'000'000 + i * 3600, i)));
    }
  }
  bench::must(store::save_setting(*store, "mcp.enabled", "1"));
  const auto grant = bench::must(mcp::validate_grant("Bench", {"recordings:list"}, mcp::DataScopeKind::all_history,
                                                     std::nullopt, std::nullopt, {}, true));
  const mcp::IssuedClient client = [&] {
    auto db = bench::must(store->connection());
    return bench::must(mcp::issue_client(*db, grant, base::clock().unix_seconds()));
  }();
  std::shared_ptr<mcp::McpService> service = bench::must(mcp::McpService::create());
  auto environment = std::make_shared<base::Environment>();
  environment->set("CORVALUNE_MCP_SOCKET", socket);
  environment->set("HOME", folder.path().string());
  const mcp::Host host{store, service, nullptr, environment};
  mcp::setup_service(host);
  while (::access(socket.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The rate limiter is part of the path but not of the question; its budget is lifted for the run.
  const auto refill = [&] {
    service->rate_limits().with_locked([](auto& states) { states.clear(); });
  };
  const json arguments = {{"limit", 10}};

  // 1. Directly on the store, as the tool runs inside the application.
  mcp::AuthorizedGrant authorized;
  authorized.client_id = client.client_id;
  authorized.kind = mcp::DataScopeKind::all_history;
  authorized.scopes = {"recordings:list"};
  const Percentiles direct = time_calls([&] {
    if (!mcp::tool_list_recordings(*store, *service, authorized, arguments)) std::abort();
  });

  // 2. Straight to the socket: authorization, rate check, the tool and the audit row included.
  const std::string request = json({{"client_id", client.client_id}, {"token", client.secret}, {"request_id", "b"},
                                    {"operation", "call_tool"}, {"tool", "list_recordings"}, {"arguments", arguments}})
                                  .dump() +
                              "\n";
  const Percentiles through_socket = time_calls([&] {
    refill();
    if (socket_call(socket, request).find("\"ok\":true") == std::string::npos) std::abort();
  });

  // The same connection with the tool list only: no rate check, no tool, no audit row.
  const std::string list_tools = json({{"client_id", client.client_id}, {"token", client.secret},
                                       {"request_id", "b"}, {"operation", "list_tools"}})
                                     .dump() +
                                 "\n";
  const Percentiles tool_list = time_calls([&] {
    if (socket_call(socket, list_tools).find("\"ok\":true") == std::string::npos) std::abort();
  });

  // 3. Through corvalune-mcp, as an assistant calls it.
  Server server = start_process(CORVALUNE_MCP_BINARY, {"CORVALUNE_MCP_ACCESS_TOKEN=" + client.access_token(),
                                                       "CORVALUNE_MCP_SOCKET=" + socket});
  server.write_line({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                     {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
  server.read_line();
  server.write_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  int id = 1;
  const Percentiles through_server = time_calls([&] {
    refill();
    server.write_line({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"},
                       {"params", {{"name", "list_recordings"}, {"arguments", arguments}}}});
    const json reply = server.read_line();
    if (!reply.contains("result") || reply["result"]["isError"] != false) {
      fmt::print(stderr, "unexpected reply: {}\n", reply.dump());
      std::abort();
    }
  });
  ::close(server.to);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  mcp::stop_service(*service);

  // The machine's own floor: one line to a child process and back (cat), the two process hops that the
  // path through corvalune-mcp adds to the socket.
  Server echo = start_process("/bin/cat", {});
  const Percentiles pipe_round_trip = time_calls([&] {
    echo.write_line({{"ping", 1}});
    echo.read_line();
  });
  ::close(echo.to);
  ::waitpid(echo.pid, &status, 0);

  fmt::print("list_recordings (10 recordings), {} calls each:\n", kCalls);
  fmt::print("  directly on the store:    p50 {:.3f} ms, p95 {:.3f} ms\n", direct.p50, direct.p95);
  fmt::print("  application socket:       p50 {:.3f} ms, p95 {:.3f} ms\n", through_socket.p50, through_socket.p95);
  fmt::print("  socket, tool list only:   p50 {:.3f} ms, p95 {:.3f} ms\n", tool_list.p50, tool_list.p95);
  fmt::print("  through corvalune-mcp:    p50 {:.3f} ms, p95 {:.3f} ms\n", through_server.p50, through_server.p95);
  fmt::print("  pipe round trip (cat):    p50 {:.3f} ms, p95 {:.3f} ms\n", pipe_round_trip.p50, pipe_round_trip.p95);
  fmt::print("added by the bridge (p50): {:.3f} ms (goal <= {:.1f} ms)\n", through_server.p50 - direct.p50,
             kGoalAddedMs);
  return 0;
}
