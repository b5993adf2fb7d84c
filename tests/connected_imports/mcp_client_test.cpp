// The remote MCP client against a scripted HTTPS server with the test CA: the opening sequence with its
// protocol version and session header, the tool listing's pages, replies as JSON bodies, batches and event
// streams, and every failure told apart (a refused token, rate limits by status and code).

#include "connected_import/mcp_client.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_oauth_server.h"

namespace corvalune::connected_import {
namespace {

using testing::FakeOAuthServer;
using Json = nlohmann::json;

// The id has to match the client's own count. Opening a connection uses 1 for the first request
// and 2 for the first tool page; the notification between them has none.
std::string result_body(std::uint64_t id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

// A plain substring search over the header text: case counts, and a bare header name tests whether
// the header is there at all.
bool has_header(const FakeOAuthServer::Recorded& request, std::string_view line) {
  return request.headers.find(line) != std::string::npos;
}

struct McpFixture : ::testing::Test {
  FakeOAuthServer server;

  McpClientOptions options() const {
    McpClientOptions made;
    // The fake server's certificate comes from the test CA, so the client has to be told to trust
    // it.
    made.ca_file = server.ca_file();
    return made;
  }
  std::string endpoint() const { return server.base_url() + "/mcp"; }

  // The opening sequence of a server with `tools` on one page.
  void script_opening(const Json& tools = Json::array({{{"name", "list_meetings"}}})) {
    // Replies for a path are served in the order they were pushed: the opening reply, an empty 202
    // for the initialized notification, then the tool listing.
    server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(1, {{"protocolVersion", "2025-06-18"}})));
    server.push_reply("/mcp", FakeOAuthServer::reply(202, ""));
    server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(2, {{"tools", tools}})));
  }
  // Afterwards ids 1 and 2 are spent, so the next request on this connection carries id 3.
  McpConnection connected() {
    script_opening();
    auto connection = McpConnection::connect(endpoint(), "token-1", options());
    EXPECT_TRUE(connection) << connection.error().message();
    return std::move(*connection);
  }
  // The reply is pushed only after the opening has been scripted, or it would be served as part of
  // it. Each call opens a new connection, which is why scripted replies in these tests can all use
  // id 3.
  McpResult<ToolCallOutput> call_with_reply(FakeOAuthServer::Reply reply) {
    McpConnection connection = connected();
    server.push_reply("/mcp", std::move(reply));
    return connection.call_tool("list_meetings", Json::object());
  }
};

TEST_F(McpFixture, OpeningCarriesVersionAndSessionAndListsEveryPage) {
  // The server answers with an older version than the one offered and hands out a session. Both
  // must show up in the requests that follow.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(1, {{"protocolVersion", "2025-03-26"}}),
                                                   "application/json", {{"Mcp-Session-Id", "session-1"}}));
  server.push_reply("/mcp", FakeOAuthServer::reply(202, ""));
  // Three entries, but the one whose name is a number is dropped. With the single tool of the next
  // page that makes the three tools expected below.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(2, {{"tools", Json::array({
                                                                            {{"name", "search"}},
                                                                            {{"name", 7}},
                                                                            {{"name", "acme.list-meetings"},
                                                                             {"inputSchema", {{"type", "object"}}}},
                                                                        })},
                                                                       {"nextCursor", "c2"}})));
  // Names the cursor that was just used. Following it again would go round for ever, so the client
  // takes it as the end and keeps the tools of this page.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(3, {{"tools", Json::array({{{"name", "list_meetings"}}})},
                                                                       {"nextCursor", "c2"}})));
  auto connection = McpConnection::connect(endpoint(), "token-1", options());
  ASSERT_TRUE(connection) << connection.error().message();
  const auto requests = server.requests_to("/mcp");
  ASSERT_EQ(requests.size(), 4u);  // the repeated cursor ends the listing
  // Nothing has been agreed yet, so the first request announces the client's own version and has
  // no session to send.
  EXPECT_TRUE(has_header(requests[0], "MCP-Protocol-Version: 2025-06-18"));
  EXPECT_FALSE(has_header(requests[0], "Mcp-Session-Id"));
  EXPECT_TRUE(has_header(requests[0], "Authorization: Bearer token-1"));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(has_header(requests[i], "MCP-Protocol-Version: 2025-03-26")) << i;
    EXPECT_TRUE(has_header(requests[i], "Mcp-Session-Id: session-1")) << i;
  }
  // Compared whole, to show that the notification carries no id and therefore expects no reply.
  EXPECT_EQ(Json::parse(requests[1].body), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_EQ(Json::parse(requests[3].body)["params"], (Json{{"cursor", "c2"}}));
  ASSERT_EQ(connection->tools().size(), 3u);
  // The search tool came without an inputSchema, which is kept as null.
  EXPECT_TRUE(connection->tools()[0].input_schema.is_null());
  const std::string_view candidates[] = {"list_meetings"};
  // The tool listed first wins, although a later one has exactly the wanted name: the acme prefix
  // and the hyphen do not stand in the way of a match.
  EXPECT_EQ(find_tool(connection->tools(), candidates)->name, "acme.list-meetings");
}

TEST_F(McpFixture, AListingThatNeverEndsStopsAfterAHundredPages) {
  // This opening reply names no protocol version, and the connection is still made.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(1, Json::object())));
  server.push_reply("/mcp", FakeOAuthServer::reply(202, ""));
  // Each page has a new cursor, so the rule about repeated cursors does not apply, and 101 pages
  // are ready, so the client does not stop for want of replies.
  for (std::uint64_t page = 0; page < 101; ++page)
    server.push_reply("/mcp", FakeOAuthServer::reply(200, result_body(page + 2, {{"tools", Json::array()},
                                                                                {"nextCursor", std::to_string(page)}})));
  auto connection = McpConnection::connect(endpoint(), "t", options());
  ASSERT_TRUE(connection) << connection.error().message();
  // The opening request, the notification and 100 pages. Reaching the limit ends the listing
  // without an error.
  EXPECT_EQ(server.requests_to("/mcp").size(), 102u);
}

TEST_F(McpFixture, EventStreamSkipsOtherMessagesUntilItsReply) {
  // The first text wraps its JSON in a code fence, which has to be removed before parsing. The
  // second is blank and adds neither a record nor a text.
  const Json result = {{"content", Json::array({{{"type", "text"}, {"text", "```json\n{\"meetings\":[]}\n```"}},
                                                {{"type", "text"}, {"text", "   "}}})}};
  // Before the reply come a notification without an id and a server request with id 9. The reply
  // is spread over two data lines and gives its id as the string "3", which counts as 3; the
  // stream's own id field of 4 plays no part. dump() escapes line ends, so the result stays on one
  // data line.
  const std::string stream = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                             "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"sampling/createMessage\"}\n\n"
                             "id: 4\ndata: {\"jsonrpc\":\"2.0\",\n"
                             "data: \"id\":\"3\",\"result\":" + result.dump() + "}\n\n";
  auto output = call_with_reply(FakeOAuthServer::reply(200, stream, "text/event-stream; charset=utf-8"));
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->records.size(), 1u);
  EXPECT_EQ(output->records[0], (Json{{"meetings", Json::array()}}));
  EXPECT_EQ(output->texts.size(), 1u);
}

// One event that never ends: refused once it passes the event cap, read in pieces as it arrives, without
// reading it from its start again for every piece.
TEST_F(McpFixture, AnEventThatNeverEndsIsRefusedAtItsCap) {
  // A complete event comes first, so the cap is measured on the second event alone.
  std::string stream =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
  // The filler equals the cap by itself, so together with the start of the event it goes over. No
  // blank line follows, so the event stays open.
  stream.append(kMaxStreamEventBytes, 'a');
  auto output = call_with_reply(FakeOAuthServer::reply(200, stream, "text/event-stream"));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "tools/call: an event in the reply stream is larger than 4 MiB");
}

TEST_F(McpFixture, FailuresAreToldApart) {
  // The flags default to false, so a row that leaves them out expects a failure of neither special
  // kind.
  struct Case {
    FakeOAuthServer::Reply reply;
    std::string message;
    bool unauthorized = false;
    bool rate_limited = false;
  };
  // Rate limiting is recognised from HTTP status 429 as well as from error code 429 inside a 200
  // reply. An error body that can be read supplies the text; otherwise the status does, as for the
  // 500. The batch row answers id 4 while the call has id 3, so it holds no reply for this call.
  const Case cases[] = {
      {FakeOAuthServer::reply(401, "{}"), "", true, false},
      {FakeOAuthServer::reply(429, R"({"error":{"code":-32000,"message":"Too many"}})"), "tools/call: Too many (-32000)",
       false, true},
      {FakeOAuthServer::reply(200, R"({"jsonrpc":"2.0","id":3,"error":{"code":429,"message":"slow down"}})"),
       "tools/call: slow down (429)", false, true},
      {FakeOAuthServer::reply(200, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Tool not found"}})"),
       "tools/call: Tool not found (-32602)"},
      {FakeOAuthServer::reply(200, R"({"jsonrpc":"2.0","id":3,"error":"bad"})"), "tools/call: error"},
      {FakeOAuthServer::reply(200, R"({"jsonrpc":"2.0","id":3})"), "tools/call: the reply had no result"},
      {FakeOAuthServer::reply(200, R"([{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":4,"result":{}}])"),
       "tools/call: no reply in the batch"},
      {FakeOAuthServer::reply(500, "not json"), "tools/call: HTTP 500"},
      // Only the lower-case type is a stream; this body is read as JSON and is not.
      {FakeOAuthServer::reply(200, "data: {}\n\n", "Text/Event-Stream"), "tools/call: unreadable reply"},
      {FakeOAuthServer::reply(200, "data: {\"id\":2,\"result\":{}}\n\n", "text/event-stream"),
       "the event stream ended before the reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto output = call_with_reply(c.reply);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().is(McpFailure::unauthorized), c.unauthorized);
    EXPECT_EQ(output.error().is(McpFailure::rate_limited), c.rate_limited);
    // Only the beginning is compared, so a message may go on with details. For the 401 row the
    // expected text is empty and matches anything; there the flag is what counts.
    EXPECT_TRUE(output.error().message().starts_with(c.message)) << output.error().message();
  }
}

TEST_F(McpFixture, ABatchAndASessionFromAnErrorReply) {
  McpConnection connection = connected();
  // The connection opened without a session. The call fails, but the session id in the error reply
  // is taken over all the same.
  server.push_reply("/mcp", FakeOAuthServer::reply(404, "", "application/json", {{"Mcp-Session-Id", "later"}}));
  EXPECT_FALSE(connection.call_tool("x", Json::object()));
  EXPECT_EQ(connection.session_id(), "later");
  // The value contains a control character, so it is ignored and the earlier session id stays. The
  // empty body makes the call fail.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, "", "application/json", {{"Mcp-Session-Id", "bad\x7f"}}));
  // Two calls have failed as ids 3 and 4, and a failed call still uses up its id, so this reply
  // has to be number 5.
  server.push_reply("/mcp", FakeOAuthServer::reply(
                                200, R"([{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":5,"result":null}])"));
  EXPECT_FALSE(connection.call_tool("x", Json::object()));
  EXPECT_EQ(connection.session_id(), "later");
  auto reply = connection.request("tools/call", Json::object());
  ASSERT_TRUE(reply) << reply.error().message();
  // A result that is present but null is a success, unlike a reply with no result member, which is
  // an error.
  EXPECT_TRUE(reply->is_null());
}

TEST(McpToolResults, NestedResultsAndLenientText) {
  bool is_error = false;
  // The tool result sits inside another result member. Both its error mark and its content must be
  // found there, and the mark comes back through the reference argument.
  const Json nested = {{"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "[]"}}}}}}};
  auto records = tool_result_records(nested, 0, is_error);
  EXPECT_TRUE(is_error);
  // The text is parsed as one JSON value, so an empty array gives one record holding that array,
  // not zero records.
  EXPECT_EQ(records, std::vector<Json>{Json::array()});
  // The JSON is cut out of the sentence around it; a text with none gives no value.
  EXPECT_EQ(parse_json_leniently("We found [1, 2] here"), Json::parse("[1,2]"));
  EXPECT_EQ(parse_json_leniently("no json"), std::nullopt);
  auto output = read_tool_result({{"content", {{{"type", "text"}, {"text", "plain words"}}}}});
  // Text that is not JSON is not lost: it becomes a record holding the text as a JSON string.
  EXPECT_EQ(output.records, std::vector<Json>{Json("plain words")});
}

// Streams as servers write them, each read whole, in single bytes and in pieces of seven: line ends of
// either kind, a reply spread over data lines, in a batch, after other messages, split inside a
// multi-byte character, or ended only by the end of the stream.
TEST(McpEventStream, FindsTheReplyHoweverTheStreamIsCut) {
  struct Case {
    std::string name;
    std::string stream;
    Json expected;  // null: no reply
  };
  // In most rows a message with another id or none comes first, or the reply is split. In the row
  // with events kept apart, each half is broken JSON by itself; it is skipped and is not reported
  // as an error.
  const Case cases[] = {
      {"line feeds", "data: {\"id\":2,\"result\":0}\n\ndata: {\"id\":1,\"result\":1}\n\n", 1},
      {"carriage returns",
       "event: message\r\ndata: {\"id\":2,\"result\":0}\r\n\r\ndata: {\"id\":1,\"result\":1}\r\n\r\n", 1},
      {"data lines", ": comment\ndata: {\"id\":1,\ndata: \"result\":[1,\ndata: 2]}\n\n", Json::array({1, 2})},
      {"batch", "data: [{\"method\":\"n\"},{\"id\":\"1\",\"result\":3}]\n\n", 3},
      {"multi-byte", "data: {\"id\":1,\"result\":\"\xC3\xA9\"}\n\n", "\xC3\xA9"},
      {"no blank line at the end", "data: {\"id\":2,\"result\":0}\n\ndata: {\"id\":1,\"result\":4}", 4},
      // Two data lines of two events are never read as one message.
      {"events kept apart", "data: {\"id\":1,\n\ndata: \"result\":5}\n\n", nullptr},
      {"other ids only", "data: {\"id\":2,\"result\":0}\n\n", nullptr},
  };
  for (const Case& c : cases) {
    // Single bytes split each line end and each multi-byte character; sevens cut at places
    // unrelated to the line structure.
    for (const std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      EventScan scan(1);
      std::optional<Json> reply;
      // Stops at the first reply, as a caller would. substr shortens the last piece when fewer
      // bytes are left.
      for (std::size_t at = 0; at < c.stream.size() && !reply; at += piece) {
        auto taken = scan.take(std::string_view(c.stream).substr(at, piece));
        ASSERT_TRUE(taken) << taken.error();
        reply = std::move(*taken);
      }
      // An event not closed by a blank line is only read here, which is how the row without one
      // gets its 4.
      if (!reply) reply = scan.finish();
      if (c.expected.is_null()) {
        EXPECT_EQ(reply, std::nullopt);
      } else {
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["result"], c.expected);
      }
    }
  }
}

// Events already read are dropped: after many of them only the one under way is held, and one that grows
// past the cap ends the reading with its own error.
TEST(McpEventStream, HoldsOnlyTheEventUnderWayUpToItsCap) {
  EventScan scan(1, 4096);
  const std::string other = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n";
  // Each event is 59 bytes, so 59,000 bytes go through a scanner capped at 4096. The cap therefore
  // applies to the open event and not to the stream as a whole.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*scan.take(other), std::nullopt);
  EXPECT_EQ(scan.held_bytes(), 0u);
  // Opens a string that is not closed, so the filler that follows all belongs to one event.
  ASSERT_EQ(*scan.take("data: {\"id\":1,\"result\":\""), std::nullopt);
  const std::string filler(1024, 'x');
  bool refused = false;
  // These 24 bytes and three fillers make 3096; the fourth would make 4120 and is refused. The
  // fifth round is only slack.
  for (int i = 0; i < 5 && !refused; ++i) {
    auto taken = scan.take(filler);
    if (!taken) {
      EXPECT_EQ(taken.error().text(), "an event in the reply stream is larger than 4096 bytes");
      refused = true;
    } else {
      EXPECT_LE(scan.held_bytes(), 4096u);
    }
  }
  EXPECT_TRUE(refused);
  // The refusal is final: even the bytes that would have completed the event are turned down, and
  // finish() has no reply to give.
  EXPECT_FALSE(scan.take("\"}\n\n"));
  EXPECT_EQ(scan.finish(), std::nullopt);
}

}  // namespace
}  // namespace corvalune::connected_import
