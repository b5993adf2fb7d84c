// The MCP settings page's commands through their handlers, over the fixture's real store and service.

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/slot.h"
#include "command/call.h"
#include "mcp/commands.h"
#include "mcp_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

// Collects the handlers that the MCP module registers in a map, so that a test can call a command
// by name without a dispatcher. The fixture below fills the store and service slots, installs the
// commands into this registrar, and turns each reply or failure into one JSON value. Direct SQL
// prepares states that would otherwise need time to pass, and requests over the socket check that
// the credentials handed out by the commands really work.
class Handlers : public command::Registrar {
 public:
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    // emplace keeps the first handler if a name is registered twice, and the call still reports
    // success.
    handlers.emplace(std::string(name), std::move(handler));
    return ok();
  }
  std::map<std::string, command::CommandFn> handlers;
};

class McpCommandsTest : public McpServiceTest {
 protected:
  void SetUp() override {
    // Runs first, because the slots below are filled from the store_ and service_ it leaves
    // behind.
    McpServiceTest::SetUp();
    store_slot_.set(store_);
    service_slot_.set(service_);
    ASSERT_TRUE(mcp::install_mcp_commands(registry_, services_));
  }
  void TearDown() override {
    // A test may have left the listener running, so the service is stopped before the base fixture
    // is taken down.
    service_->stop();
    McpServiceTest::TearDown();
  }

  // The reply as JSON, or {"failure": text}.
  json run(const std::string& name, json args = json::object()) {
    command::CommandCall call{name, "main", args.dump(), nullptr};
    // at() throws for a name that was not installed, so a misspelt command fails the test instead
    // of giving an empty reply.
    auto reply = registry_.handlers.at(name)(call);
    if (!reply) return json{{"failure", reply.error().message}};
    return json::parse(reply->json);
  }

  // Fields in `extra` are added to the basic grant or replace its values. The untidy spaces in the
  // name are there for the command to clean up.
  static json grant(const std::string& kind, json extra = json::object()) {
    json value{{"name", " Research  bot "}, {"scopes", {"recordings:list"}}, {"dataScope", kind}};
    value.update(extra);
    return value;
  }

  std::int64_t authorized_at(const std::string& id) {
    auto db = store_->connection();
    auto row = (*db)->prepare("SELECT authorized_at FROM mcp_clients WHERE id = ?1");
    EXPECT_TRUE(row && row->bind(1, id) && row->step());
    return row->column_int64(0);
  }

  base::Slot<store::StoreHandle> store_slot_;
  base::Slot<mcp::McpService> service_slot_;
  shell::ShellRef shell_;
  base::Environment command_environment_;
  // Must come after the members it is built from. The lambda looks up host_ at each call, since
  // the base SetUp() has not yet run when this member is constructed.
  mcp::CommandServices services_{shell_, store_slot_, service_slot_, [this] { return host_; },
                                 command_environment_};
  Handlers registry_;
};

TEST_F(McpCommandsTest, TheSwitchReportsRunningOnlyOnceTheSocketIsBound) {
  // The fixture's setting is on, but no listener runs yet.
  EXPECT_EQ(run("mcp_state")["status"], "Starting");
  const json on = run("set_mcp_enabled", {{"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  // The reply itself must already say Running, so the command has to wait for the socket to be
  // bound before it answers.
  EXPECT_EQ(on["status"], "Running") << on;
  EXPECT_TRUE(std::filesystem::exists(socket_));
  const json off = run("set_mcp_enabled", {{"enabled", false}});
  EXPECT_EQ(off["status"], "Stopped");
  EXPECT_EQ(off["error"], nullptr);
}

TEST_F(McpCommandsTest, AddUpdateRegenerateAndRevoke) {
  // Add: one-time credentials and the state with the client.
  const json added = run("add_mcp_client", {{"grant", grant("date_range", {{"dateFrom", "2024-01-01"}})}});
  ASSERT_FALSE(added.contains("failure")) << added;
  const std::string id = added["clientId"];
  // The access token is the client id and the secret joined by a dot; the ready-made configuration
  // must carry the same token.
  EXPECT_EQ(added["accessToken"], id + "." + added["clientSecret"].get<std::string>());
  EXPECT_EQ(added["configuration"]["env"]["CORVALUNE_MCP_ACCESS_TOKEN"], added["accessToken"]);
  ASSERT_EQ(added["state"]["clients"].size(), 1u);
  EXPECT_EQ(added["state"]["clients"][0]["name"], "Research bot");
  EXPECT_EQ(added["state"]["clients"][0]["dateFrom"], "2024-01-01");
  // The store holds no recording 77. The refused request must not leave a client behind either, as
  // the count of one after the revocation shows.
  EXPECT_EQ(run("add_mcp_client", {{"grant", grant("selected_recordings", {{"selectedRecordingIds", {"77"}}})}}),
            json({{"failure", "A selected recording no longer exists."}}));

  // Update: switching into "since authorized" restarts the window.
  sql("UPDATE mcp_clients SET authorized_at = 5 WHERE id = '" + id + "'");
  json update = grant("since_authorized");
  update["clientId"] = id;
  const json updated = run("update_mcp_client", {{"update", update}});
  ASSERT_FALSE(updated.contains("failure")) << updated.dump();
  // The time was set to 5 by hand, so this comparison does not depend on a second passing between
  // adding and updating.
  EXPECT_GT(authorized_at(id), 5);
  update["clientId"] = "mcp_unknown";
  EXPECT_EQ(run("update_mcp_client", {{"update", update}}), json({{"failure", "MCP client not found."}}));

  // Regenerate twice: only the last secret works.
  const json first = run("regenerate_mcp_client_secret", {{"clientId", id}});
  const json second = run("regenerate_mcp_client_secret", {{"clientId", id}});
  start_listener();
  sql("INSERT OR REPLACE INTO settings(key, value) VALUES('mcp.enabled', '1')");
  mcp::IssuedClient old_key{id, first["clientSecret"]};
  mcp::IssuedClient new_key{id, second["clientSecret"]};
  EXPECT_EQ(request(old_key, {{"operation", "list_tools"}})["error"]["message"], "MCP client credentials are invalid.");
  // This successful call also marks the client as used, and for that reason the revocation below
  // keeps its row.
  EXPECT_EQ(call(new_key, "list_recordings", json::object())["ok"], true);

  // Revoke: a used client stays, marked; revoking again finds nothing.
  const json revoked = run("revoke_mcp_client", {{"clientId", id}});
  ASSERT_EQ(revoked["clients"].size(), 1u);
  EXPECT_EQ(revoked["clients"][0]["revoked"], true);
  EXPECT_EQ(run("revoke_mcp_client", {{"clientId", id}}), json({{"failure", "MCP client not found."}}));
  // A client never used leaves no row.
  const std::string unused = run("add_mcp_client", {{"grant", grant("all_history")}})["clientId"];
  const json after = run("revoke_mcp_client", {{"clientId", unused}});
  // The one client left is the one revoked earlier; the unused client is deleted outright.
  EXPECT_EQ(after["clients"].size(), 1u);
}

TEST_F(McpCommandsTest, AuditLogLimitsRetentionAndDeletedClients) {
  // Real time in seconds, since this test does not replace the clock and the retention limit is
  // measured from now.
  const auto now = std::to_string(std::time(nullptr));
  for (int i = 0; i < 3; ++i) {
    sql("INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms, result_count) "
        "VALUES(" + now + ", 'mcp_gone', 'list_recordings', 'recordings:list', 1, 2, -4)");
  }
  sql("INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms) "
      "VALUES(1000, 'mcp_gone', 'get_meeting', 'meetings:read', 0, 1)");
  // A limit of 0 is raised to 1 and still returns a row, whereas the negative limit further down
  // is refused.
  const json one = run("mcp_audit_log", {{"limit", 0}});
  ASSERT_EQ(one.size(), 1u);
  // No client has this id, so the entry is listed with a null name instead of being left out.
  EXPECT_EQ(one[0]["clientName"], nullptr);
  EXPECT_EQ(one[0]["clientId"], "mcp_gone");
  // The stored count is -4; negative counts are reported as 0.
  EXPECT_EQ(one[0]["resultCount"], 0);
  EXPECT_EQ(run("mcp_audit_log").size(), 3u);  // the 30-day-old row is gone
  EXPECT_EQ(run("mcp_audit_log", {{"limit", -1}}).contains("failure"), true);
  EXPECT_EQ(run("clear_mcp_audit_log"), nullptr);
  EXPECT_EQ(run("mcp_audit_log"), json::array());
}

}  // namespace
}  // namespace corvalune::testing
