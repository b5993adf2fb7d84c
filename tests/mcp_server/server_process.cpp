/*
 * Runs a server binary as a child over three pipes, so tests can talk to it in newline-ended JSON
 * messages. The constructor builds the environment and arguments, spawns the child and keeps the
 * parent's pipe ends. Requests go out through write, and replies come back through read_line,
 * which holds surplus bytes in pending_ between calls. The exit status is collected once into
 * status_, which wait_exit and the destructor both consult. The initialize helper performs the
 * opening handshake on a started server.
 */
#include "mcp_server/server_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait.h"

extern char** environ;

namespace corvalune::testing {
namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever". Once the deadline has
// passed, poll still reports data that is already there.
int remaining_ms(std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

std::string mcp_server_binary() {
  return CORVALUNE_MCP_BINARY;
}

ServerProcess::ServerProcess(const std::map<std::string, std::optional<std::string>>& environment,
                             const ServerOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Compares the name alone ("PATH=/bin" gives "PATH"). Overridden names are skipped here and
    // added below if they have a value, so none appears twice.
    if (!environment.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers reach into the strings of `entries`, which must stay unchanged until the spawn.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {mcp_server_binary()};
  argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies survive. If the child
  // inherited in[1], it would never see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input_closed) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else if (options.input_file) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input_file->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed next: while out[1] stayed open here,
  // reading out[0] could never reach end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ServerProcess::~ServerProcess() {
  close_input();
  // A status already collected means the pid is reaped and may belong to another process, so it is
  // not signalled.
  if (!status_ && pid_ > 0) {
    if (!wait_exit(std::chrono::seconds(2))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void ServerProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(in_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the server has gone; the test notices through its replies
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ServerProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // Makes a repeated call, such as the destructor's, harmless to a descriptor that has since
  // reused the number.
  in_ = -1;
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Buffered text comes first, since one read can bring several lines: "a\nb\nc" yields "a",
    // then "b" without another read, while "c" waits for its newline.
    if (const std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd ready{.fd = out_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, remaining_ms(until));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // At end of output, an unfinished last line stays in pending_ and is not returned.
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

nlohmann::json ServerProcess::read_reply(std::chrono::milliseconds deadline) {
  const auto line = read_line(deadline);
  if (!line) {
    ADD_FAILURE() << "no reply line from corvalune-mcp";
    return nullptr;
  }
  // Throws if the line is not valid JSON.
  return nlohmann::json::parse(*line);
}

// Takes the next line whatever its id, so earlier output must have been read first.
nlohmann::json ServerProcess::request(const nlohmann::json& message) {
  write(message.dump() + "\n");
  return read_reply();
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds deadline) {
  // waitpid hands out a child's status only once, so later calls answer from the stored value.
  if (status_) return status_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      deadline);
  return status_;
}

std::string ServerProcess::error_output() {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{.fd = err_, .events = POLLIN, .revents = 0};
    // Stops at end of output or after one second of silence. What is read is consumed, so a second
    // call does not repeat it.
    if (::poll(&ready, 1, 1000) <= 0) break;
    const ssize_t got = ::read(err_, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

nlohmann::json rpc(const nlohmann::json& id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the key out instead of sending "params": null.
  if (!params.is_null()) message["params"] = params;
  return message;
}

void initialize(ServerProcess& server) {
  const auto reply = server.request(
      rpc(0, "initialize",
          {{"protocolVersion", "2025-11-25"}, {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
  // On a mismatch this returns from initialize alone: the notification is not sent, but the
  // calling test carries on.
  ASSERT_EQ(reply["result"]["protocolVersion"], "2025-11-25") << reply;
  server.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
}

}  // namespace corvalune::testing
