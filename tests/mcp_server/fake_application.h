#pragma once
// A fake of the application's side of the MCP socket: listens on a Unix socket in a folder of its own
// (mode 0700, as the application makes it), reads one request line per connection, records it, and
// answers as the test's handler says.

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"

namespace corvalune::testing {

class FakeApplication {
 public:
  // What to do with one request.
  struct Answer {
    enum class Kind { reply, hang, close } kind = Kind::reply;
    std::string line;  // reply: written as is (add the "\n" yourself)

    static Answer reply(const nlohmann::json& value) { return {Kind::reply, value.dump() + "\n"}; }
    static Answer raw(std::string bytes) { return {Kind::reply, std::move(bytes)}; }
    static Answer ok(const nlohmann::json& result) { return reply({{"ok", true}, {"result", result}}); }
    static Answer error(const nlohmann::json& error) { return reply({{"ok", false}, {"error", error}}); }
    static Answer hang() { return {Kind::hang, {}}; }  // keeps the connection open without answering
    static Answer close() { return {Kind::close, {}}; }
  };
  using Handler = std::function<Answer(const nlohmann::json& request)>;

  // Listens at `folder`/corvalune-mcp-v1.sock; `folder` is created with mode 0700.
  FakeApplication(const std::filesystem::path& folder, Handler handler);
  ~FakeApplication();
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // Every request line received so far, parsed (null for a line that was not JSON).
  std::vector<nlohmann::json> requests();
  // The raw request lines.
  std::vector<std::string> request_lines();

  // Answers list_tools with these names and this revision, call_tool with `results[tool]` (or {}) and
  // audit_rejected with {}.
  static Handler scripted(std::vector<std::string> tools, std::string revision, nlohmann::json results = {});

 private:
  void serve(const std::stop_token& stop);

  std::string socket_path_;
  int listener_ = -1;
  Handler handler_;
  base::Guarded<std::vector<std::string>> lines_;
  std::jthread thread_;
};

}  // namespace corvalune::testing
