// Request execution through the real socket: who may ask what, what the reply says, and which calls the
// audit log records.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mcp/execute.h"
#include "mcp/mcp_fixture.h"
#include "mcp/texts.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

// Issues clients with chosen scopes, sends their requests to the listener, and checks both the
// replies and the rows left in the audit table. Between requests, direct SQL changes clients and
// settings, and the next reply has to reflect the change without restarting the listener. One test
// skips the socket and calls the executor itself, so that it can pass a cancel flag that is
// already raised. Audit rows are checked by position, which makes the order of calls in a test
// part of its expectations.
const json kNoArguments = json::object();

// The whole reply is compared, so a refusal must also be marked as not retryable and carry no
// extra fields.
json denied(std::string_view message) {
  return {{"ok", false}, {"error", {{"code", "permission_denied"}, {"message", message}, {"retryable", false}}}};
}

TEST_F(McpServiceTest, ListToolsFollowsScopesAndTheRevisionGuardsTheGrant) {
  start_listener();
  // A client without any scope still sees the status tool, which needs no permission.
  const auto none = issue({});
  const auto reader = issue({"recordings:read", "summaries:read"});
  // Nine scopes open eight tools, so scopes and tools do not pair up one to one.
  const auto all = issue({"recordings:list", "recordings:read", "transcripts:read", "transcripts:search",
                          "meetings:list", "meetings:read", "summaries:read", "participants:read", "agenda:read"});
  // The lists are compared as arrays, so the order of the tools counts as well as their presence.
  const auto tools = [&](const mcp::IssuedClient& client) {
    return request(client, {{"operation", "list_tools"}})["result"]["tools"];
  };
  EXPECT_EQ(tools(none), json({"get_corvalune_status"}));
  EXPECT_EQ(tools(reader), json({"get_recording", "get_latest_recording", "get_corvalune_status"}));
  EXPECT_EQ(tools(all), json({"list_recordings", "get_recording", "search_transcripts", "get_transcript_range",
                              "get_latest_recording", "list_upcoming_meetings", "get_meeting",
                              "get_corvalune_status"}));

  const json listed = request(reader, {{"operation", "list_tools"}});
  const std::string revision = listed["result"]["client_revision"];
  EXPECT_EQ(revision.size(), 43u);
  // Sending the current revision back is accepted. A null revision, on the next line, is treated
  // like a missing one and skips the comparison.
  EXPECT_EQ(request(reader, {{"operation", "list_tools"}, {"client_revision", revision}})["ok"], true);
  EXPECT_EQ(request(reader, {{"operation", "list_tools"}, {"client_revision", nullptr}})["ok"], true);
  // A new name keeps the revision; a new scope changes it.
  sql("UPDATE mcp_clients SET name = 'Renamed', updated_at = updated_at + 5 WHERE id = '" + reader.client_id + "'");
  EXPECT_EQ(request(reader, {{"operation", "list_tools"}, {"client_revision", revision}})["ok"], true);
  // Narrowing the scopes makes the revision held by the client stale. The request is then refused
  // as a whole, instead of being answered with the shorter list, until the client asks without the
  // old revision.
  sql("UPDATE mcp_clients SET scopes = '[\"recordings:read\"]' WHERE id = '" + reader.client_id + "'");
  EXPECT_EQ(request(reader, {{"operation", "list_tools"}, {"client_revision", revision}}),
            denied(mcp::texts::kPermissionsChanged));
  // Unparsable scopes leave only the open tools.
  sql("UPDATE mcp_clients SET scopes = 'not json' WHERE id = '" + reader.client_id + "'");
  // tools() sends no revision, so this request gets past the revision guard and reaches the
  // reading of the scopes.
  EXPECT_EQ(tools(reader), json({"get_corvalune_status"}));
}

TEST_F(McpServiceTest, RefusedRequestsWriteNoAuditRowUnlessTheSecretWasRight) {
  start_listener();
  const auto client = issue({"recordings:list"});
  const auto revoked = issue({"recordings:list"});
  sql("UPDATE mcp_clients SET revoked_at = 1 WHERE id = '" + revoked.client_id + "'");
  // `wrong` has a real id with a bad secret, `unknown` a real secret under an id that was not
  // issued. Both must get the same message, so the reply does not tell which half was wrong.
  mcp::IssuedClient wrong = client;
  wrong.secret += "x";
  mcp::IssuedClient unknown{"mcp_AAAAAAAAAAAAAAAAAAAAAAAA", client.secret};
  mcp::IssuedClient revoked_wrong = revoked;
  revoked_wrong.secret = "nope";

  const json arguments = {{"limit", 1}};
  EXPECT_EQ(call(wrong, "list_recordings", arguments), denied(mcp::texts::kInvalidCredentials));
  EXPECT_EQ(call(unknown, "list_recordings", arguments), denied(mcp::texts::kInvalidCredentials));
  // Revocation is looked at before the secret: the secret is wrong here too, yet the answer is the
  // revoked text.
  EXPECT_EQ(call(revoked_wrong, "list_recordings", arguments), denied(mcp::texts::kRevoked));
  // Reporting a refusal for the audit log needs valid credentials like any other operation;
  // otherwise a row could be written in another client's name.
  EXPECT_EQ(request(wrong, {{"operation", "audit_rejected"}, {"tool", "get_recording"}, {"error_code", "invalid_argument"}}),
            denied(mcp::texts::kInvalidCredentials));
  EXPECT_TRUE(audit_rows().empty());

  // MCP switched off ("true" is not "1"): refused for everyone, recorded only for the real secret.
  sql("UPDATE settings SET value = 'true' WHERE key = 'mcp.enabled'");
  // The switch is checked before the credentials are reported on, so even a wrong secret gets the
  // disabled text and not the invalid one.
  EXPECT_EQ(call(wrong, "list_recordings", arguments), denied(mcp::texts::kDisabled));
  EXPECT_EQ(call(unknown, "list_recordings", arguments), denied(mcp::texts::kDisabled));
  // The secret is right here, but listing tools is not a tool call and leaves no row either.
  EXPECT_EQ(request(client, {{"operation", "list_tools"}}), denied(mcp::texts::kDisabled));
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(call(client, "list_recordings", arguments), denied(mcp::texts::kDisabled));
  // The name is not in the catalogue, so the row says "unknown" with an empty scope, and the
  // caller's own text stays out of the log.
  EXPECT_EQ(call(client, "no <such> tool", arguments), denied(mcp::texts::kDisabled));
  // Ids, counts and bytes are empty or zero because neither call got as far as running a tool.
  EXPECT_EQ(audit_rows(), (std::vector<json>{
                              {{"client_id", client.client_id}, {"tool", "list_recordings"},
                               {"required_scope", "recordings:list"}, {"recording_ids", "[]"}, {"meeting_ids", "[]"},
                               {"result_count", 0}, {"bytes_returned", 0}, {"success", 0},
                               {"error_code", "permission_denied"}},
                              {{"client_id", client.client_id}, {"tool", "unknown"}, {"required_scope", ""},
                               {"recording_ids", "[]"}, {"meeting_ids", "[]"}, {"result_count", 0},
                               {"bytes_returned", 0}, {"success", 0}, {"error_code", "permission_denied"}}}));
}

TEST_F(McpServiceTest, ToolCallsAreAuditedWithCatalogueNamesAndTheirOwnCodes) {
  start_listener();
  const auto client = issue({"recordings:list"});
  const std::int64_t first = add_recording(1'700'000'000, "Planning");
  const std::int64_t second = add_recording(1'700'100'000, "Review");

  const json listed = call(client, "list_recordings", {{"limit", 5}});
  ASSERT_EQ(listed["ok"], true) << listed;
  EXPECT_EQ(listed["result"]["recordings"].size(), 2u);
  // A missing scope, arguments that break a rule, a name outside the catalogue, and reports of the
  // server's own refusals (one with a code the application does not know).
  EXPECT_EQ(call(client, "get_recording", {{"recording_id", "7"}}),
            denied("This MCP client does not have recordings:read permission."));
  EXPECT_EQ(call(client, "list_recordings", {{"limit", 0}})["error"]["message"], "limit must be between 1 and 100.");
  EXPECT_EQ(call(client, "drop table <x>", json::object())["error"]["code"], "not_found");
  EXPECT_EQ(request(client, {{"operation", "audit_rejected"}, {"tool", "get_recording"},
                             {"error_code", "invalid_argument"}}),
            json({{"ok", true}, {"result", {{"audited", true}}}}));
  // A code outside the known set makes the whole request invalid, so nothing is recorded. That is
  // why the six requests in this test leave five rows.
  EXPECT_EQ(request(client, {{"operation", "audit_rejected"}, {"tool", "get_recording"},
                             {"error_code", "<b>forged</b>"}})["error"]["message"],
            "Invalid Corvalune MCP IPC request.");

  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);
  // Ids are logged as JSON strings in the order of the result, newest recording first, hence
  // second before first.
  const std::string ids = "[\"" + std::to_string(second) + "\",\"" + std::to_string(first) + "\"]";
  EXPECT_EQ(rows[0]["tool"], "list_recordings");
  EXPECT_EQ(rows[0]["required_scope"], "recordings:list");
  EXPECT_EQ(rows[0]["recording_ids"], ids);
  EXPECT_EQ(rows[0]["result_count"], 2);
  EXPECT_GT(rows[0]["bytes_returned"], 100);
  EXPECT_EQ(rows[0]["success"], 1);
  // A successful call has no error code; audit_rows() shows the missing value as this text.
  EXPECT_EQ(rows[0]["error_code"], "<null>");
  // The id that was asked for is recorded even though the call was denied before anything was
  // read.
  EXPECT_EQ(rows[1]["recording_ids"], "[\"7\"]");
  EXPECT_EQ(rows[1]["error_code"], "permission_denied");
  EXPECT_EQ(rows[2]["error_code"], "invalid_argument");
  EXPECT_EQ(rows[3]["tool"], "unknown");
  EXPECT_EQ(rows[3]["required_scope"], "");
  EXPECT_EQ(rows[3]["error_code"], "not_found");
  EXPECT_EQ(rows[4]["tool"], "get_recording");
  // The scope comes from the catalogue entry of the reported tool; the request itself did not name
  // one.
  EXPECT_EQ(rows[4]["required_scope"], "recordings:read");
  EXPECT_EQ(rows[4]["error_code"], "invalid_argument");
  auto db = store_->connection();
  ASSERT_TRUE(db);
  // A successful tool call also has to mark the client as used, which revoking later depends on.
  auto used = (*db)->prepare("SELECT last_used_at IS NOT NULL FROM mcp_clients WHERE id = ?1");
  ASSERT_TRUE(used && used->bind(1, client.client_id) && used->step().value_or(false));
  EXPECT_EQ(used->column_int64(0), 1);
}

TEST_F(McpServiceTest, ACallCancelledWhileRunningIsAnsweredAndAuditedAsRevoked) {
  const auto client = issue({"recordings:list"});
  mcp::wire::IpcRequest request;
  // Credentials, scope and arguments are all good, so the raised flag is the only reason for this
  // call to fail.
  request.credentials = {client.client_id, client.secret};
  request.operation = mcp::wire::Operation::call_tool("list_recordings", kNoArguments);
  auto flag = std::make_shared<std::atomic<bool>>(true);  // raised while the tool ran
  const auto reply = mcp::execute_request(host_, request, flag);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, mcp::texts::kRevoked);
  // The row must record the refusal the client received, not the success of the tool that ran.
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error_code"], "permission_denied");
}

TEST_F(McpServiceTest, OldAuditRowsArePrunedAtThirtyDays) {
  base::ManualClock clock(1'750'000'000'000);
  // In place before the listener starts, so the service works with this time from its first
  // request.
  const base::ScopedClockOverride use(clock);
  start_listener();
  const auto client = issue({});
  const std::int64_t now = 1'750'000'000;
  // Thirty days are 30 * 86400 = 2592000 seconds. A row of exactly that age stays and one that is
  // a second older goes. The client id column carries the label that tells the two apart.
  for (const auto& [id, age] : {std::pair{"old", 2'592'001}, std::pair{"edge", 2'592'000}}) {
    sql("INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms) VALUES(" +
        std::to_string(now - age) + ", '" + id + "', 'get_meeting', 'meetings:read', 1, 0)");
  }
  // Pruning is brought about by an ordinary audited call. Two rows remain: the one at the edge and
  // the one this call writes.
  EXPECT_EQ(call(client, "get_corvalune_status", json::object())["ok"], true);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["client_id"], "edge");
  EXPECT_EQ(rows[1]["client_id"], client.client_id);
  EXPECT_EQ(rows[1]["result_count"], 1);
}

}  // namespace
}  // namespace corvalune::testing
