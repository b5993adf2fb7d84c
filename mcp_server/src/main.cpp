// corvalune-mcp: the stdio MCP server that an AI assistant starts. With "--print-tool-schemas" it prints
// the nine tool definitions instead.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "mcp_protocol/message_loop.h"
#include "mcp_protocol/texts.h"
#include "mcp_protocol/tool_catalogue.h"

namespace {

using namespace corvalune::mcp_protocol;

int print_tool_schemas() {
  std::string text;
  try {
    text = all_tool_schemas().dump(2) + "\n";
  } catch (const std::exception& failure) {
    fmt::print(stderr, "{}{}\n", texts::kSerializeSchemas, failure.what());
    return 1;
  }
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "{}{}\n", texts::kWriteStdout, std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must show up as a failed write, not end the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "--print-tool-schemas") return print_tool_schemas();
  return run_server(STDIN_FILENO, stdout);
}
