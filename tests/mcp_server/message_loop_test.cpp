// The stdio loop of the real binary: line limits, malformed input, id echo, end of input, exit statuses,
// and the printed tool catalogue.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "mcp_server/server_process.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr std::size_t kLimit = 1'048'576;

// Credentials present, and a socket in a folder that does not exist: the application is "not running".
Environment no_application(const TempDir& dir) {
  // Nothing creates "absent" inside the temporary folder, so no socket can exist at this path.
  return {{"CORVALUNE_MCP_ACCESS_TOKEN", "client.secret"},
          {"CORVALUNE_MCP_SOCKET", (dir / "absent" / "corvalune-mcp-v1.sock").string()}};
}

// A ping whose line (without the newline) is exactly `size` bytes long.
std::string ping_of_size(int id, std::size_t size) {
  // With a one-digit id the head is 55 bytes and the tail 3, so a size of 60 leaves two "x" of
  // padding. A size below head plus tail would wrap around in the unsigned subtraction.
  const std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"p":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The members stand in alphabetical order because replies are compared as text, byte for byte. The
// message is inserted without escaping, so it must hold no quotes or backslashes.
std::string error_line(std::int64_t code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":null,"jsonrpc":"2.0"})";
}

TEST(MessageLoop, LineLimitIsOneMebibyteWithTheNewline) {
  TempDir dir;
  ServerProcess server(no_application(dir));
  // 1,048,575 bytes and the newline make exactly 1,048,576, the longest line accepted.
  server.write(ping_of_size(1, kLimit - 1) + "\n");
  EXPECT_EQ(server.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // One byte more than the last accepted line. The error carries a null id although the line holds
  // id 2.
  server.write(ping_of_size(2, kLimit) + "\n");
  EXPECT_EQ(server.read_line(), error_line(-32700, "MCP message is too large."));
  // Far beyond the limit: discarded while read, and the next line is a fresh message.
  server.write(std::string(5 * kLimit, '[') + "\n" + ping_of_size(3, 60) + "\n");
  // The line of 5,242,880 brackets must give one error in all; a second one would turn up in the
  // next read, where the reply to id 3 is expected.
  EXPECT_EQ(server.read_line(), error_line(-32700, "MCP message is too large."));
  EXPECT_EQ(server.read_line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  server.close_input();
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(MessageLoop, MalformedLinesGetOneErrorReplyAndTheServerGoesOn) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Text that is not exactly one acceptable JSON value gets -32700; a well-formed value that is
  // not a usable request gets -32600. Both replies have a null id, even where the line contains
  // one.
  const std::string parse_error = error_line(-32700, "Parse error");
  const std::string invalid_request = error_line(-32600, "Invalid Request");
  // The nesting case puts 128 arrays inside the message object, which makes 129 levels, one too
  // many. Blank lines are answered as well, not skipped.
  const struct {
    std::string name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"blank line", "", parse_error},
      {"white space only", " \t ", parse_error},
      {"not JSON", "hello", parse_error},
      {"trailing letter", ping + " x", parse_error},
      {"two values", ping + ping, parse_error},
      {"invalid UTF-8", R"({"jsonrpc":"2.0","id":"\xff\xfe","method":"ping"})", parse_error},
      {"lone surrogate escape", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", parse_error},
      {"nesting deeper than 128",
       R"({"jsonrpc":"2.0","id":)" + std::string(128, '[') + std::string(128, ']') + R"(,"method":"ping"})",
       parse_error},
      {"integer id beyond 64 bits",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", parse_error},
      {"number beyond double", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", parse_error},
      {"duplicate member", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", parse_error},
      {"batch", "[" + ping + "]", invalid_request},
      {"empty batch", "[]", invalid_request},
      {"null", "null", invalid_request},
      {"jsonrpc 1.0 without id", R"({"jsonrpc":"1.0","method":"ping"})", invalid_request},
      {"no method, no id", R"({"jsonrpc":"2.0"})", invalid_request},
      {"method not a string", R"({"jsonrpc":"2.0","method":7})", invalid_request},
  };
  TempDir dir;
  ServerProcess server(no_application(dir));
  // One process takes all the cases, and each reply is read before the next line is written, so a
  // missing or extra reply shows up as a mismatch.
  for (const auto& c : cases) {
    server.write(c.line + "\n");
    EXPECT_EQ(server.read_line(), c.reply) << c.name;
  }
  server.write(ping + "\n");
  EXPECT_EQ(server.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(MessageLoop, AcceptsJsonWhiteSpaceAroundTheMessage) {
  TempDir dir;
  ServerProcess server(no_application(dir));
  // The "\r" before the newline counts as JSON white space, so lines ending in "\r\n" work.
  server.write(" \t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}  \t\r\n");
  EXPECT_EQ(server.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Deepest nesting accepted: the message object and 127 arrays.
  server.write(R"({"jsonrpc":"2.0","id":)" + std::string(127, '[') + std::string(127, ']') +
               R"(,"method":"ping"})"
               "\n");
  EXPECT_EQ(server.read_reply()["result"], json::object());
}

TEST(MessageLoop, RequestIdsAreEchoedAsSent) {
  // Includes the largest unsigned and the smallest signed 64-bit integers, which a detour through
  // double would not keep exact. A null id still gets a reply. The texts are compact, without
  // spaces, because the reply is compared as text.
  const std::string ids[] = {
      R"("abc")", R"("")", "0",  "18446744073709551615", "-9223372036854775808", R"({"a":[1,"é"]})", "[]",
      "null",     "true",  "1.5"};
  TempDir dir;
  ServerProcess server(no_application(dir));
  for (const std::string& id : ids) {
    server.write(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}\n");
    EXPECT_EQ(server.read_line(), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})") << id;
  }
  // An exponent form keeps its value (the reply writes the number in its shortest exact form).
  server.write(R"({"jsonrpc":"2.0","method":"ping","id":2.5e3})"
               "\n");
  // Compared as a number, since the reply need not repeat the spelling "2.5e3".
  EXPECT_EQ(server.read_reply()["id"], 2500.0);
}

TEST(MessageLoop, FinalLineWithoutNewlineIsAnsweredBeforeExit) {
  TempDir dir;
  ServerProcess server(no_application(dir));
  server.write(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  // Closing the input is what ends the unfinished line; the reply can still be read afterwards.
  server.close_input();
  EXPECT_EQ(server.read_line(), R"({"id":"last","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.error_output(), "");
}

TEST(MessageLoop, PermissionDeniedEndsTheServerAfterItsReply) {
  TempDir dir;
  Environment environment = no_application(dir);
  // Replaces the token that no_application() supplies, so that no credential has a value.
  environment["CORVALUNE_MCP_ACCESS_TOKEN"] = std::nullopt;
  environment["CORVALUNE_MCP_CLIENT_ID"] = std::nullopt;
  environment["CORVALUNE_MCP_TOKEN"] = std::nullopt;
  ServerProcess server(environment);
  // The handshake goes through without credentials; the refusal comes only with tools/list.
  initialize(server);
  // More lines are waiting; none of them is answered.
  server.write(rpc(1, "tools/list").dump() + "\n" + rpc(2, "ping").dump() + "\n");
  const json reply = server.read_reply();
  // The outer code is the JSON-RPC number, while the reason a client can act on is the text code
  // inside "data".
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_EQ(reply["error"]["data"], json({{"code", "permission_denied"},
                                          {"message", "CORVALUNE_MCP_CLIENT_ID is missing."},
                                          {"retryable", false}}));
  // A refusal counts as an orderly end, so the status is 0, unlike the read error in InputErrors.
  EXPECT_EQ(server.wait_exit(), 0);
  // The ping was sent in the same write as tools/list, so a server that went on reading would have
  // answered it here.
  EXPECT_EQ(server.read_line(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(MessageLoop, InputErrors) {
  TempDir dir;
  {
    // A standard input that is not open at all counts as its end.
    ServerProcess server(no_application(dir), ServerOptions::without_input());
    EXPECT_EQ(server.wait_exit(), 0);
  }
  {
    // Any other read error ends the server with status 1.
    ServerProcess server(no_application(dir), ServerOptions::input_from(dir.path().string()));
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // real read error without any special setup.
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.error_output(), "corvalune-mcp: read MCP stdin: Is a directory\n");
  }
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison with the printed text.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// To rebaseline on purpose: tests/mcp_server/rebaseline_tool_schemas.sh <build folder>.
TEST(MessageLoop, PrintedToolSchemasMatchTheGoldenFile) {
  TempDir dir;
  ServerProcess server(no_application(dir),
                       ServerOptions::with_arguments({"--print-tool-schemas", "ignored"}));
  // Nothing is written and the input is not closed here: the switch alone must make the program
  // print and exit. read_line() drops the newline, so it is put back for the comparison with the
  // file.
  std::string printed;
  while (const auto line = server.read_line()) printed += *line + "\n";
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(printed, read_file(CORVALUNE_MCP_GOLDEN));
  EXPECT_EQ(json::parse(printed).size(), 9u);
}

TEST(MessageLoop, TheSwitchCountsOnlyAsTheFirstArgument) {
  TempDir dir;
  // As the second argument the switch has no effect, and the program runs the normal loop and
  // answers the ping.
  ServerProcess server(no_application(dir),
                       ServerOptions::with_arguments({"--other", "--print-tool-schemas"}));
  EXPECT_EQ(server.request(rpc(1, "ping"))["result"], json::object());
}

}  // namespace
}  // namespace corvalune::testing
