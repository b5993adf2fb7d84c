#pragma once
// The real corvalune-mcp binary as a child process: lines to its standard input, lines back from its
// standard output, each wait bounded by a deadline.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvalune::testing {

// The binary of this build.
std::string mcp_server_binary();

struct ServerOptions {
  std::vector<std::string> arguments;
  std::optional<std::string> input_file;  // standard input from this file instead of a pipe
  bool input_closed = false;              // no standard input at all

  static ServerOptions with_arguments(std::vector<std::string> arguments) {
    ServerOptions options;
    options.arguments = std::move(arguments);
    return options;
  }
  static ServerOptions input_from(std::string path) {
    ServerOptions options;
    options.input_file = std::move(path);
    return options;
  }
  static ServerOptions without_input() {
    ServerOptions options;
    options.input_closed = true;
    return options;
  }
};

class ServerProcess {
 public:
  // Starts the server with this process's environment, changed by `environment` (an empty optional value
  // removes the variable).
  explicit ServerProcess(const std::map<std::string, std::optional<std::string>>& environment,
                         const ServerOptions& options = ServerOptions());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes `bytes` as they are (add the "\n" yourself).
  void write(std::string_view bytes);
  void close_input();

  // The next line of standard output without its "\n", or none when output ends or the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // The next line parsed as JSON; a test failure (and null) when there is none.
  nlohmann::json read_reply(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Writes one message line and reads the reply.
  nlohmann::json request(const nlohmann::json& message);

  // The exit status once the process has ended (-1 when a signal ended it), or none at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Everything it wrote to standard error (after it has exited).
  std::string error_output();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// A JSON-RPC request object.
nlohmann::json rpc(const nlohmann::json& id, const std::string& method,
                   const nlohmann::json& params = nullptr);

// Sends initialize and notifications/initialized, checking the reply.
void initialize(ServerProcess& server);

}  // namespace corvalune::testing
