// The HTTP client of base against a real loopback server (the scripted Ollama server serves any reply).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "ollama/ollama_fixture.h"

namespace corvalune::testing {
namespace {

using base::http::LineStream;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Exercises the two ways base::http asks a server, a blocking send and a LineStream read in short
// waits, over real loopback connections. For send, failures come in two layers: without a response
// head the result itself is false, while a body that goes wrong after the head gives a reply that
// keeps its status and carries a read_error. get builds requests with a 3 s connect limit and a 5
// s total limit, and a test then narrows the one limit it is about, such as the body cap, the line
// cap or the total time.
base::http::Request get(const ScriptedOllama& server, const std::string& path) {
  base::http::Request request;
  request.url = server.base_url() + path;
  request.connect_timeout = 3s;
  request.total_timeout = 5s;
  return request;
}

TEST(HttpClient, BlockingRequestsKeepStatusReasonAndBodyProblemsApart) {
  ScriptedOllama server;
  auto teapot = ScriptedOllama::text_reply(418, "text/plain", "short and stout");
  teapot.reason = "I'm a teapot";
  server.script({.path = "/teapot"}, teapot);
  auto reply = base::http::send(get(server, "/teapot"));
  ASSERT_TRUE(reply);
  // The phrase after the number is the one the server sent, as set in teapot.reason.
  EXPECT_EQ(reply->status_text(), "418 I'm a teapot");
  EXPECT_EQ(reply->body, "short and stout");
  EXPECT_FALSE(reply->read_error);

  // Over the cap: the head arrived, the body did not.
  auto capped = get(server, "/teapot");
  // "short and stout" is 15 bytes, so a cap of 5 is passed while the status can still be read.
  capped.max_body_bytes = 5;
  reply = base::http::send(capped);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->read_error, "the reply is larger than 5 bytes");

  // A body cut off by the connection closing.
  auto cut = ScriptedOllama::chat_reply({"one"});
  cut.truncate = true;
  server.script({.path = "/cut"}, cut);
  reply = base::http::send(get(server, "/cut"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->read_error);

  // No head within the whole-request limit: a failure of the request itself.
  server.script({.path = "/held"}, {.hold_head = true});
  auto held = get(server, "/held");
  held.total_timeout = 200ms;
  EXPECT_FALSE(base::http::send(held));
  server.release();

  // Reuses the 200 ms request for an address where nothing is expected to listen. Unlike the held
  // request, this one fails while connecting, and the error text must say so.
  held.url = "http://127.0.0.1:9/";
  const auto refused = base::http::send(held);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("onnect"));
}

TEST(HttpClient, ALineStreamAnswersInSlicesUntilItsHeadLinesAndEnd) {
  ScriptedOllama server;
  auto reply = ScriptedOllama::stream_reply({nlohmann::json("first"), nlohmann::json("last")});
  reply.hold_head = true;
  server.script({.path = "/lines"}, reply);
  auto stream = LineStream::open(get(server, "/lines"));
  ASSERT_TRUE(stream);
  // Waiting for the head comes back empty-handed after each short wait, so the caller can look around.
  EXPECT_EQ((*stream)->next(50ms).kind, LineStream::Kind::nothing);
  EXPECT_EQ((*stream)->next(50ms).kind, LineStream::Kind::nothing);
  server.release();
  std::vector<LineStream::Item> items;
  while (items.empty() || items.back().kind != LineStream::Kind::end) {
    auto item = (*stream)->next(1s);
    // How many empty waits occur depends on timing, so they are dropped and only the items with a
    // fixed order are kept.
    if (item.kind != LineStream::Kind::nothing) items.push_back(std::move(item));
    // Four items are due: the head, two lines and the end. A fifth stops the loop at once.
    ASSERT_LT(items.size(), 5u);
  }
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, LineStream::Kind::head);
  EXPECT_EQ(items[0].status, 200);
  EXPECT_EQ(items[1].text, "first");
  EXPECT_EQ(items[2].text, "last");
  // The end is lasting: asking again after it gives the end again and does not wait for more.
  EXPECT_EQ((*stream)->next(1ms).kind, LineStream::Kind::end);
}

TEST(HttpClient, ALineStreamRefusesALineOverItsCap) {
  // In the first row "12345678\r" is followed by the line's own "\n", so the "\r" belongs to the
  // line ending and the 8 bytes left still fit. The endless row never completes its second line,
  // so the cap has to act before a line end is seen.
  const struct {
    std::string name;
    ScriptedOllama::Reply reply;
    std::vector<std::string> lines;
    bool over_cap;
  } cases[] = {
      {"a line of exactly the cap, also before a \"\\r\\n\"",
       ScriptedOllama::stream_reply(
           {nlohmann::json("short"), nlohmann::json("12345678\r"), nlohmann::json("87654321")}),
       {"short", "12345678", "87654321"},
       false},
      {"a line one byte over",
       ScriptedOllama::stream_reply({nlohmann::json("short"), nlohmann::json("123456789")}),
       {"short"},
       true},
      {"a line without end",
       {.streamed = true, .steps = {{.line = "short"}}, .endless = "x"},
       {"short"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOllama server;
    server.script({.path = "/lines"}, c.reply);
    auto request = get(server, "/lines");
    // With 8, "12345678" fits exactly and "123456789" is one byte over.
    request.max_line_bytes = 8;
    auto stream = LineStream::open(request);
    ASSERT_TRUE(stream);
    std::vector<std::string> lines;
    LineStream::Item item;
    // Relies on a default Item being neither an end nor an error. After the loop, item holds
    // whichever of the two stopped it, and the checks of over_cap and text read that.
    while (item.kind != LineStream::Kind::end && item.kind != LineStream::Kind::error) {
      item = (*stream)->next(1s);
      if (item.kind == LineStream::Kind::line) lines.push_back(item.text);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(item.over_cap, c.over_cap);
    if (c.over_cap) {
      EXPECT_EQ(item.text, "a reply line is longer than 8 bytes");
    }
  }
}

}  // namespace
}  // namespace corvalune::testing
