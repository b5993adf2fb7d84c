// Registering the MCP server with an assistant's command line tool: a recording script stands in for
// the tool on PATH and writes down its arguments and the token it was given.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "mcp/assistant_setup.h"
#include "mcp_fixture.h"
#include "support/files.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

class AssistantSetupTest : public McpServiceTest {
 protected:
  // A tool named `file` in a fresh folder: it records "args: ..." and "token: ..." per run, then runs
  // `tail` (shell text) for its exit.
  std::filesystem::path make_tool(const std::string& file, const std::string& tail) {
    const std::filesystem::path folder = dir_.path() / ("bin-" + file);
    std::filesystem::create_directories(folder);
    const std::filesystem::path tool = folder / file;
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "echo \"args: $*\" >> '" << (dir_.path() / "record.txt").string() << "'\n"
                        << "echo \"token: $CORVALUNE_MCP_ACCESS_TOKEN\" >> '" << (dir_.path() / "record.txt").string()
                        << "'\n"
                        << tail << "\n";
    ::chmod(tool.c_str(), 0755);
    return tool;
  }
  std::string record() { return read_file(dir_.path() / "record.txt"); }
};

TEST_F(AssistantSetupTest, RegistersWithTheToolAndPassesTheTokenOnlyThroughItsEnvironment) {
  const auto client = issue({"recordings:list"});
  const auto tool = make_tool("claude", "exit 0");
  // An empty and a relative entry are skipped; the tool is found in the absolute one.
  base::Environment environment;
  environment.set("PATH", ":relative:" + tool.parent_path().string() + ":/usr/bin:/bin");
  auto reply = mcp::configure_assistant(environment, *store_, "claude_code", client.client_id, client.secret,
                                        "/opt/corvalune-mcp");
  ASSERT_TRUE(reply) << reply.error();
  const json parsed = json::parse(*reply);
  const std::string name = "corvalune-" + client.client_id.substr(client.client_id.size() - 12);
  EXPECT_EQ(parsed, (json{{"clientKind", "claude_code"},
                          {"configured", true},
                          {"serverName", name},
                          {"message", "Claude Code is connected for this user. Start a new session or open /mcp to "
                                      "verify it."}}));
  EXPECT_EQ(record(), "args: mcp remove " + name + " --scope user\ntoken: " + client.access_token() +
                          "\nargs: mcp add " + name +
                          " --transport stdio --scope user --env CORVALUNE_MCP_ACCESS_TOKEN -- /opt/corvalune-mcp\n"
                          "token: " + client.access_token() + "\n");
}

TEST_F(AssistantSetupTest, CredentialAndToolFailures) {
  const auto client = issue({"recordings:list"});
  base::Environment environment;
  environment.set("PATH", (dir_.path() / "empty").string());
  const auto fails_with = [&](std::string_view kind, std::string_view id, std::string_view secret) {
    auto reply = mcp::configure_assistant(environment, *store_, kind, id, secret, "/opt/corvalune-mcp");
    return reply ? std::string("ok") : reply.error().text();
  };
  EXPECT_EQ(fails_with("codex", client.client_id, "wrong"), "The one-time MCP credential is no longer valid.");
  EXPECT_EQ(fails_with("codex", "mcp_missing", client.secret), "That MCP client no longer exists.");
  EXPECT_EQ(fails_with("codex", client.client_id, client.secret),
            "The Codex CLI was not found. Install or update Codex, then try again.");
  // The desktop assistant looks for no tool.
  const json desktop = json::parse(*mcp::configure_assistant(
      environment, *store_, "claude_desktop", client.client_id, client.secret, "/opt/corvalune-mcp"));
  EXPECT_EQ(desktop["configured"], false);
  EXPECT_TRUE(desktop["serverName"].is_null());

  // A refusing tool: its output without the secret, cut to 500 characters.
  const auto tool = make_tool("codex", "printf 'bad token %s ' \"$CORVALUNE_MCP_ACCESS_TOKEN\" >&2; "
                                       "/usr/bin/head -c 600 /dev/zero | /usr/bin/tr '\\000' x >&2; exit 3");
  environment.set("CORVALUNE_MCP_CODEX_COMMAND", tool.string());
  const std::string refused = fails_with("codex", client.client_id, client.secret);
  const std::string expected_start =
      "Codex did not accept the MCP registration command: bad token " + client.client_id + ".<redacted> xxx";
  EXPECT_TRUE(refused.starts_with(expected_start)) << "[" << refused << "]";
  EXPECT_TRUE(refused.ends_with("x…")) << refused;
  EXPECT_EQ(refused.find(client.secret), std::string::npos);

  // A tool that never finishes is ended at the time limit.
  const auto hanging = make_tool("claude", "exec /usr/bin/sleep 30");
  environment.set("CORVALUNE_MCP_CLAUDE_CODE_COMMAND", hanging.string());
  auto timed_out =
      mcp::configure_assistant(environment, *store_, "claude_code", client.client_id, client.secret,
                               "/opt/corvalune-mcp", std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(),
            "Claude Code did not accept the MCP registration command: the command did not finish in time");
}

}  // namespace
}  // namespace corvalune::testing
