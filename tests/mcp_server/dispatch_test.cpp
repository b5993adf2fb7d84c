// JSON-RPC dispatch through the real binary, with a fake application on the socket.

#include <atomic>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "mcp_server/fake_application.h"
#include "mcp_server/server_process.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Answer = FakeApplication::Answer;
using Environment = std::map<std::string, std::optional<std::string>>;

// The access token splits into the id "client" and the token "secret", which later tests look for
// in the request lines. The application must already exist, as its socket path is read here, and
// must live as long as the server that uses it.
Environment connected_to(const FakeApplication& app) {
  return {{"CORVALUNE_MCP_ACCESS_TOKEN", "client.secret"}, {"CORVALUNE_MCP_SOCKET", app.socket_path()}};
}

// Keeps the order of the reply, so comparisons also check the order of the tools. The reply must
// be a successful tools/list: reading a missing member of a const JSON value is not allowed and
// does not give null.
json tool_names(const json& reply) {
  json names = json::array();
  for (const json& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

// Only for replies that carry an error, for the same reason as in tool_names().
json error_of(const json& reply) {
  return reply["error"];
}

// The folder belongs to the fixture and so outlives the fake applications and servers, which are
// locals of the tests.
class Dispatch : public ::testing::Test {
 protected:
  TempDir dir;
};

// One server is led through its whole start, so the order of the steps matters: nothing before the
// valid initialize may change its state, and only the notification that follows it opens the other
// methods.
TEST_F(Dispatch, LifecycleBeforeInitialization) {
  FakeApplication app(dir / "app", FakeApplication::scripted({"list_recordings"}, "r1"));
  ServerProcess server(connected_to(app));
  const json not_ready = {{"code", -32002}, {"message", "Corvalune MCP has not completed initialization."}};
  EXPECT_EQ(error_of(server.request(rpc(1, "tools/list"))), not_ready);
  // The state is checked before the method name, so an unknown method gets the same answer as a
  // known one at this point. Once the server is ready the same name gives -32601.
  EXPECT_EQ(error_of(server.request(rpc(2, "no/such/method"))), not_ready);
  // Notifications get no reply: the next reply is the ping's.
  server.write(R"({"jsonrpc":"2.0","method":"ping"})"
               "\n");
  // Complete in its parameters but without an id, so it is a notification. It must neither be
  // answered nor count as the initialization, or the initialize with id 5 would be refused as a
  // repeat.
  server.write(
      R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"x","clientInfo":{"name":"a","version":"1"}}})"
      "\n");
  server.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  // An id of null is still an id, so this ping is a request and gets a reply, even before
  // initialization. Being the next line read, that reply also proves that the three notifications
  // above produced none.
  EXPECT_EQ(server.request(rpc(nullptr, "ping")),
            json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"result", json::object()}}));
  EXPECT_EQ(error_of(server.request(rpc(3, "tools/list"))), not_ready);
  // A wrong protocol envelope is answered even with an id, which is echoed.
  EXPECT_EQ(
      server.request({{"jsonrpc", "1.0"}, {"id", "v1"}, {"method", "ping"}}),
      json(
          {{"jsonrpc", "2.0"}, {"id", "v1"}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));

  // The client version is missing here. The refusal must leave the server uninitialized, since the
  // next initialize has to succeed.
  const json incomplete = {{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"name", "a"}}}};
  EXPECT_EQ(error_of(server.request(rpc(4, "initialize", incomplete))),
            json({{"code", -32602}, {"message", "initialize requires protocolVersion and clientInfo."}}));
  const json older = {{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"name", "a"}, {"version", "1"}}}};
  const json result = server.request(rpc(5, "initialize", older))["result"];
  EXPECT_EQ(result["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result["serverInfo"], json({{"name", "corvalune"}, {"version", "0.1.4"}}));
  EXPECT_EQ(
      result["capabilities"],
      json::parse(R"({"tools":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false}})"));
  // The parameters are not an object, yet the complaint is about the repeat: the state is checked
  // before the parameters.
  EXPECT_EQ(error_of(server.request(rpc(6, "initialize", "not even params"))),
            json({{"code", -32600}, {"message", "Corvalune MCP is already initialized."}}));
  // Initialized only by the notification (an id on it changes nothing and gets no reply).
  EXPECT_EQ(error_of(server.request(rpc(7, "tools/list")))["code"], -32002);
  server.write(R"({"jsonrpc":"2.0","id":99,"method":"notifications/initialized"})"
               "\n");
  // The next reply has the id 8 and not 99, so the notification was taken without an answer, and
  // tools/list is now open.
  EXPECT_EQ(server.request(rpc(8, "tools/list"))["id"], 8);
  EXPECT_EQ(error_of(server.request(rpc(9, "no/such/method"))),
            json({{"code", -32601}, {"message", "Method not found"}}));
  // The calls to tools/list refused earlier must have been stopped in the server, without reaching
  // the application.
  EXPECT_TRUE(app.requests().size() == 1u);  // only the one tools/list reached the application
}

// A client is answered in the version it asked for when the server speaks it, else in the newest one.
TEST_F(Dispatch, InitializeAnswersTheClientsVersionWhenSupported) {
  FakeApplication app(dir / "app", FakeApplication::scripted({"list_recordings"}, "r1"));
  const std::pair<const char*, const char*> cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2025-11-25", "2025-11-25"},
      {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    // Each version needs a new server, because a second initialize on the same one is refused.
    ServerProcess server(connected_to(app));
    const json params = {{"protocolVersion", asked}, {"clientInfo", {{"name", "a"}, {"version", "1"}}}};
    EXPECT_EQ(server.request(rpc(1, "initialize", params))["result"]["protocolVersion"], answered) << asked;
  }
}

TEST_F(Dispatch, ToolsListFollowsTheApplicationAndCarriesItsRevision) {
  // The application names four tools, one of them unknown to the server, and gives a revision that
  // later requests must carry.
  FakeApplication app(
      dir / "app",
      FakeApplication::scripted({"search_help", "get_meeting", "list_recordings", "no_such_tool"}, "rev-1"));
  ServerProcess server(connected_to(app));
  initialize(server);
  const json first = server.request(rpc(1, "tools/list"));
  // The unknown name is dropped, and the order is the server's own: search_help was first in the
  // application's list but comes last here.
  EXPECT_EQ(tool_names(first), json({"list_recordings", "get_meeting", "search_help"}));
  for (const json& tool : first["result"]["tools"]) {
    std::set<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.insert(key);
    // Compares the full set of members, so an added one fails the test as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"annotations", "description", "execution", "inputSchema", "name",
                                           "outputSchema"}));
  }
  server.request(rpc(2, "tools/call", {{"name", "get_corvalune_status"}}));
  // The raw lines are needed because parsing would sort the members and lose the order that is
  // checked below.
  const auto lines = app.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Members in their fixed order; the revision only once the application has given one.
  const json list = json::parse(lines[0]);
  EXPECT_TRUE(lines[0].starts_with(R"({"client_id":"client","token":"secret","request_id":")")) << lines[0];
  // The operation follows directly on the request id, so the first request has no revision: none
  // is known before the first answer.
  EXPECT_TRUE(lines[0].ends_with(R"(","operation":"list_tools"})"
                                 "\n"))
      << lines[0];
  EXPECT_EQ(list["request_id"].get<std::string>().size(), 16u);
  // The call gave no arguments, and the server sends an empty object in their place.
  EXPECT_TRUE(
      lines[1].find(
          R"("client_revision":"rev-1","operation":"call_tool","tool":"get_corvalune_status","arguments":{}})") !=
      std::string::npos)
      << lines[1];
  EXPECT_NE(json::parse(lines[1])["request_id"], list["request_id"]);
}

// Covers an answer with no list, a list with one entry that is not a string, a list that is not an
// array, and an answer that is not an object. One bad entry discards the whole list:
// list_recordings is not offered although it is a valid name. The client still gets a normal reply
// with the one tool that needs no application.
TEST_F(Dispatch, ToolsListWithoutUsableNamesOffersOnlySearchHelp) {
  const json replies[] = {
      json::object(), {{"tools", {"list_recordings", 7}}}, {{"tools", "list_recordings"}}, json::array()};
  int round = 0;
  for (const json& result : replies) {
    FakeApplication app(dir / ("app" + std::to_string(round++)),
                        [&](const json&) { return Answer::ok(result); });
    ServerProcess server(connected_to(app));
    initialize(server);
    EXPECT_EQ(tool_names(server.request(rpc(1, "tools/list"))), json({"search_help"})) << result;
    // No revision in the answer: none is sent afterwards.
    server.request(rpc(2, "tools/list"));
    // The last request is the second tools/list, the first one that could have carried a revision
    // from the answer before.
    EXPECT_FALSE(app.requests().back().contains("client_revision")) << result;
  }
}

TEST_F(Dispatch, ToolCallResultsAndApplicationErrorsPassThrough) {
  const json rate_limited = {{"code", "rate_limited"},
                             {"message", "This MCP client is making requests too quickly."},
                             {"retryable", true},
                             {"retry_after_ms", 3000},
                             {"unknown_member", "ignored"}};
  // Reading "tool" without a check is fine here because this test makes only tools/call requests;
  // a list_tools request has no such member.
  FakeApplication app(dir / "app", [&](const json& request) {
    if (request["tool"] == "get_meeting") return Answer::error(rate_limited);
    if (request["tool"] == "get_recording")
      return Answer::error(
          {{"code", "not_found"}, {"message", "Recording not found."}, {"retryable", false}});
    return Answer::ok({{"b", 1}, {"a", "é"}});
  });
  ServerProcess server(connected_to(app));
  initialize(server);
  const json success =
      server.request(rpc(1, "tools/call", {{"name", "list_recordings"}, {"arguments", {{"limit", 5}}}}));
  // The result is given twice: as structured content and as its compact text. The JSON library
  // sorts keys, so the answer sent with b before a comes back with a first.
  EXPECT_EQ(success["result"], json::parse(R"({"content":[{"type":"text","text":"{\"a\":\"é\",\"b\":1}"}],
                                                "structuredContent":{"a":"é","b":1},"isError":false})"));
  EXPECT_EQ(app.requests().back()["arguments"], json({{"limit", 5}}));

  const json limited =
      server.request(rpc(2, "tools/call", {{"name", "get_meeting"}, {"arguments", {{"meeting_id", "m1"}}}}));
  // Known optional members such as retry_after_ms pass through, while unknown_member is dropped.
  // The error travels inside a normal result with isError set, not as a JSON-RPC error.
  const json expected_error = {{"code", "rate_limited"},
                               {"message", "This MCP client is making requests too quickly."},
                               {"retryable", true},
                               {"retry_after_ms", 3000}};
  EXPECT_EQ(limited["result"]["structuredContent"], expected_error);
  EXPECT_EQ(limited["result"]["isError"], true);
  EXPECT_EQ(limited["result"]["content"][0]["text"], expected_error.dump());

  const json missing = server.request(
      rpc(3, "tools/call", {{"name", "get_recording"}, {"arguments", {{"recording_id", "r9"}}}}));
  // An optional member the application did not send is left out and does not appear as null.
  EXPECT_EQ(missing["result"]["structuredContent"],
            json({{"code", "not_found"}, {"message", "Recording not found."}, {"retryable", false}}));
}

TEST_F(Dispatch, RejectedArgumentsAreReportedToTheApplication) {
  static constexpr const char* kAuditAnswers[] = {"ok", "internal_error", "rate_limited",
                                                  "permission_denied"};
  // Changed by the test between calls and read by the handler on another thread, because this one
  // waits for the server's reply meanwhile.
  std::atomic<int> audit_answer = 0;  // index into kAuditAnswers
  FakeApplication app(dir / "app", [&](const json& request) {
    const std::string code = kAuditAnswers[audit_answer.load()];
    // Only the report of a rejected call gets the chosen failure; other operations succeed, so a
    // failure seen below can come only from the report.
    if (request["operation"] != "audit_rejected" || code == "ok") return Answer::ok(json::object());
    return Answer::error(
        {{"code", code}, {"message", "from the application"}, {"retryable", code == "rate_limited"}});
  });
  ServerProcess server(connected_to(app));
  initialize(server);
  const auto call = [&](int id, const json& params) {
    return server.request(rpc(id, "tools/call", params))["result"];
  };
  const json invalid = {
      {"code", "invalid_argument"}, {"message", "limit must be between 1 and 50."}, {"retryable", false}};

  // A limit of 0 is refused by the server itself. The application then learns of the refusal
  // through its own operation and never sees the call.
  EXPECT_EQ(call(1, {{"name", "search_transcripts"},
                     {"arguments", {{"query", "q"}, {"limit", 0}}}})["structuredContent"],
            invalid);
  EXPECT_EQ(app.requests().back()["operation"], "audit_rejected");
  EXPECT_EQ(app.requests().back()["tool"], "search_transcripts");
  EXPECT_EQ(app.requests().back()["error_code"], "invalid_argument");
  // The report gives the tool and the error code only, so the content of refused arguments stays
  // out of it.
  EXPECT_FALSE(app.requests().back().contains("arguments"));

  // Tool names are case-sensitive, so this is an unknown tool and not the help search, and it is
  // reported where search_help would not be.
  EXPECT_EQ(call(2, {{"name", "Search_Help"}, {"arguments", json::object()}})["structuredContent"],
            json({{"code", "not_found"}, {"message", "Unknown MCP tool."}, {"retryable", false}}));
  EXPECT_EQ(app.requests().back()["error_code"], "not_found");
  // An explicit null is refused, whereas leaving the arguments out counts as an empty object.
  EXPECT_EQ(
      call(3, {{"name", "get_corvalune_status"}, {"arguments", nullptr}})["structuredContent"]["message"],
      "Tool arguments must be a JSON object.");

  // Only a rate limit replaces the validation error.
  audit_answer = 1;
  // The report itself failed with internal_error, but the client still needs to know what was
  // wrong with its arguments, so the validation error stands.
  EXPECT_EQ(call(4, {{"name", "search_transcripts"},
                     {"arguments", {{"query", "q"}, {"limit", 0}}}})["structuredContent"],
            invalid);
  audit_answer = 2;
  // Here the whole error is the application's, message and retryable included, so a client that
  // keeps sending bad arguments is still told to slow down.
  EXPECT_EQ(call(5, {{"name", "search_transcripts"},
                     {"arguments", {{"query", "q"}, {"limit", 0}}}})["structuredContent"],
            json({{"code", "rate_limited"}, {"message", "from the application"}, {"retryable", true}}));
  audit_answer = 3;
  // A denied report does not change the reply to the client. This round is the last one, and the
  // server is then expected to end with status 0.
  EXPECT_EQ(call(6, {{"name", "search_transcripts"},
                     {"arguments", {{"query", "q"}, {"limit", 0}}}})["structuredContent"],
            invalid);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Three ways to have no name: no parameters, parameters in an array, and a name that is a number.
// They are protocol errors with -32602, not tool results, and unlike rejected arguments they are
// not reported to the application.
TEST_F(Dispatch, ToolsCallNeedsAToolName) {
  FakeApplication app(dir / "app", FakeApplication::scripted({}, "r"));
  ServerProcess server(connected_to(app));
  initialize(server);
  const json required = {{"code", -32602}, {"message", "Tool name is required."}};
  EXPECT_EQ(error_of(server.request(rpc(1, "tools/call"))), required);
  EXPECT_EQ(error_of(server.request(rpc(2, "tools/call", json::array({"search_help"})))), required);
  EXPECT_EQ(error_of(server.request(rpc(3, "tools/call", {{"name", 5}}))), required);
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(Dispatch, PermissionDeniedOnAToolCallEndsTheServerAfterItsReply) {
  FakeApplication app(dir / "app", [](const json&) {
    return Answer::error(
        {{"code", "permission_denied"}, {"message", "MCP access has been revoked."}, {"retryable", false}});
  });
  ServerProcess server(connected_to(app));
  initialize(server);
  // Both lines go out in one write, so the ping is already waiting when the denial is handled.
  // That makes the missing answer to it meaningful.
  server.write(rpc(1, "tools/call", {{"name", "get_corvalune_status"}}).dump() + "\n" +
               rpc(2, "ping").dump() + "\n");
  EXPECT_EQ(server.read_reply()["result"]["structuredContent"]["message"], "MCP access has been revoked.");
  EXPECT_EQ(server.wait_exit(), 0);
  // Read after the exit, so nothing more can be written. The 200 ms only limit the wait if the
  // output should stay open.
  EXPECT_EQ(server.read_line(std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(Dispatch, WithoutTheApplicationOnlyTheHelpSearchWorks) {
  // The folder exists but nothing listens at the path. Initialization must work all the same,
  // because it does not involve the application.
  ServerProcess server({{"CORVALUNE_MCP_ACCESS_TOKEN", "client.secret"},
                        {"CORVALUNE_MCP_SOCKET", (dir / "corvalune-mcp-v1.sock").string()}});
  initialize(server);
  const json unavailable = {
      {"code", "corvalune_unavailable"}, {"message", "Corvalune is not running."}, {"retryable", false}};
  for (const char* method : {"tools/list", "resources/list"}) {
    // Methods that are not tool calls report the failure as a JSON-RPC error with -32000 and put
    // the application's error under data. The tool call further down carries the same error as its
    // result instead.
    EXPECT_EQ(error_of(server.request(rpc(1, method))),
              json({{"code", -32000}, {"message", "Corvalune is not running."}, {"data", unavailable}}))
        << method;
  }
  // The access check comes first, even for an unknown resource.
  EXPECT_EQ(error_of(server.request(rpc(2, "resources/read", {{"uri", "corvalune://help/nope"}})))["code"],
            -32000);
  const json status =
      server.request(rpc(3, "tools/call", {{"name", "get_corvalune_status"}, {"arguments", json::object()}}));
  EXPECT_EQ(status["result"]["structuredContent"], unavailable);
  EXPECT_EQ(status["result"]["isError"], true);
  const json help = server.request(
      rpc(4, "tools/call", {{"name", "search_help"}, {"arguments", {{"query", "dictation"}, {"limit", 1}}}}));
  EXPECT_EQ(help["result"]["isError"], false);
  // The help texts are searched inside the server, so the limit of 1 is applied there too.
  EXPECT_EQ(help["result"]["structuredContent"]["results"].size(), 1u);
}

TEST_F(Dispatch, TheHelpSearchNeverContactsTheApplication) {
  // An application that refuses this client as revoked, and a client started without any token.
  FakeApplication app(dir / "app", [](const json&) {
    // If the search did contact the application, the denial would show up in its result and end
    // the server, so the checks below would fail.
    return Answer::error(
        {{"code", "permission_denied"}, {"message", "MCP access has been revoked."}, {"retryable", false}});
  });
  // The variables are removed explicitly, since the server could otherwise inherit a token from
  // the shell that runs the tests.
  const Environment without_token = {{"CORVALUNE_MCP_ACCESS_TOKEN", std::nullopt},
                                     {"CORVALUNE_MCP_CLIENT_ID", std::nullopt},
                                     {"CORVALUNE_MCP_TOKEN", std::nullopt},
                                     {"CORVALUNE_MCP_SOCKET", app.socket_path()}};
  for (const Environment& environment : {connected_to(app), without_token}) {
    ServerProcess server(environment);
    initialize(server);
    const json help = server.request(
        rpc(1, "tools/call", {{"name", "search_help"}, {"arguments", {{"query", "dictation"}, {"limit", 2}}}}));
    EXPECT_EQ(help["result"]["isError"], false);
    EXPECT_EQ(help["result"]["structuredContent"]["results"].size(), 2u);
    // Refused arguments are told as such, without reporting them to the application either.
    const json refused =
        server.request(rpc(2, "tools/call", {{"name", "search_help"}, {"arguments", {{"query", "  "}}}}));
    EXPECT_EQ(refused["result"]["structuredContent"]["message"], "query must be between 1 and 200 characters.");
    // The server goes on: the refusal of this client is met only by a call that asks the application.
    EXPECT_EQ(server.request(rpc(3, "ping"))["result"], json::object());
    // Both rounds share this application, so the list must still be empty after the second one.
    EXPECT_TRUE(app.requests().empty());
  }
}

TEST_F(Dispatch, HelpResources) {
  FakeApplication app(dir / "app", FakeApplication::scripted({}, "r"));
  ServerProcess server(connected_to(app));
  initialize(server);
  // The texts belong to the server, but listing them still asks the application first, so a
  // working one is needed here.
  const json resources = server.request(rpc(1, "resources/list"))["result"]["resources"];
  ASSERT_EQ(resources.size(), 9u);
  EXPECT_EQ(resources[0],
            json({{"uri", "corvalune://help/get-started"},
                  {"name", "get-started"},
                  {"title", "Get started"},
                  {"description",
                   "Build and start Corvalune on this Linux desktop, let it hear the meeting, and make your first recording."},
                  {"mimeType", "text/markdown"}}));
  // The last of the nine: clients see the resources in a fixed order, from the first steps to
  // dictation.
  EXPECT_EQ(resources[8]["uri"], "corvalune://help/dictation");

  const json read =
      server.request(rpc(2, "resources/read", {{"uri", "corvalune://help/dictation"}}))["result"];
  ASSERT_EQ(read["contents"].size(), 1u);
  EXPECT_EQ(read["contents"][0]["uri"], "corvalune://help/dictation");
  EXPECT_EQ(read["contents"][0]["mimeType"], "text/markdown");
  EXPECT_TRUE(read["contents"][0]["text"].get<std::string>().starts_with("# Dictation\n"));

  // The address must match exactly: a missing name, a capital letter or a slash at the end finds
  // nothing, and a number is treated as not found and not as a malformed request.
  for (const json& uri : {json("corvalune://help/"), json("corvalune://help/Dictation"),
                          json("corvalune://help/dictation/"), json(5)}) {
    // The address is echoed as it was sent only if it was a string, so the uri in the reply is a
    // string in each case.
    const json expected_uri = uri.is_string() ? uri : json("");
    EXPECT_EQ(error_of(server.request(rpc(3, "resources/read", {{"uri", uri}}))),
              json({{"code", -32002}, {"message", "Resource not found"}, {"data", {{"uri", expected_uri}}}}))
        << uri;
  }
  // Parameters may be missing altogether. With this call the count is one list, one successful
  // read, four failed reads and this one, which gives the 7 requests expected below.
  EXPECT_EQ(error_of(server.request(rpc(4, "resources/read")))["data"], json({{"uri", ""}}));
  // Every resource method asked the application first; the revision stays unset.
  EXPECT_EQ(app.requests().size(), 7u);
  // Only an answer to tools/list supplies a revision, and this test never asks for one.
  EXPECT_FALSE(app.requests().back().contains("client_revision"));
}

}  // namespace
}  // namespace corvalune::testing
