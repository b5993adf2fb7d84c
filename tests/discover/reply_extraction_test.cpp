// Model replies as local models really write them, read by the one extraction every stage uses.

#include "discover/words/reply_extraction.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/json.h"
#include "discover/run/reply_schemas.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

struct Shape {
  const char* name;
  std::string reply;
  std::optional<std::string> expected;  // compact JSON; none when the reading fails
  ReplyRepair repair = ReplyRepair::none;
};

TEST(ReplyExtraction, RealWorldShapes) {
  const Shape shapes[] = {
      {"plain", R"({"a": 1})", R"({"a":1})"},
      {"prose around", "Here you go: {\"a\": 1} Done.", R"({"a":1})"},
      {"fenced", "```json\n{\"a\": [1, 2]}\n```\n", R"({"a":[1,2]})"},
      {"thinking first", "<think>maybe {a}?</think>\n{\"a\": true}", std::nullopt},
      {"two objects", R"({"a": 1} and then {"a": 2})", R"({"a":1})"},
      {"array around", R"([{"a": 1}, {"a": 2}])", R"({"a":1})"},
      {"braces in strings", R"({"a": "}", "b": "x\"}"})", R"({"a":"}","b":"x\"}"})"},
      {"nested quotes", R"(Answer: {"quote": "she said \"we ship Monday\"", "n": {"k": []}})",
       R"({"n":{"k":[]},"quote":"she said \"we ship Monday\""})"},
      {"escaped throughout", R"({\"a\": 1})", R"({"a":1})"},
      {"truncated in a string", R"({"items": [{"a": "x"}, {"a": "y)", R"({"items":[{"a":"x"}]})",
       ReplyRepair::truncated},
      {"truncated after a member", R"({"a": "x", "b": "y")", R"({"a":"x","b":"y"})", ReplyRepair::truncated},
      {"bad tail", R"({"a": "x", "b": tru})", R"({"a":"x"})", ReplyRepair::truncated},
      {"bracket mismatch", R"({"a": [1})", std::nullopt},
      {"no brace", "I could not find anything.", std::nullopt},
      {"non-UTF-8 outside", "\xff\xfe{\"a\": 1}\xc3", R"({"a":1})"},
      {"non-UTF-8 inside", "{\"a\": \"\xc3\x28\"}", std::nullopt},
      {"unicode", "{\"a\": \"Запуск 17\u00a0марта\"}", "{\"a\":\"Запуск 17\u00a0марта\"}"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto read = parse_reply_json_value(shape.reply);
    if (!shape.expected) {
      EXPECT_FALSE(read) << read->value.dump();
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value.dump(), *shape.expected);
    EXPECT_EQ(read->repair, shape.repair);
  }
}

TEST(ReplyExtraction, ErrorsAreThoseOfTheReplyAsWritten) {
  EXPECT_EQ(parse_reply_json_value("no object here").error().text(), "no JSON object in reply");
  // The first parse error wins; later attempts' errors are dropped.
  const auto error = parse_reply_json_value(R"(x {"a": [1} y)").error();
  EXPECT_NE(error.text().find(" at line 1 column "), std::string::npos) << error;
  EXPECT_NE(parse_reply_json_value("{ nonsense").error().text(), "no JSON object in reply");
}

TEST(ReplyExtraction, CutPointsAndTheBalancedObject) {
  EXPECT_EQ(base::json::first_json_object(R"(pre {"a": {"b": "}"}} post {"c": 1})"), R"({"a": {"b": "}"}})");
  EXPECT_FALSE(base::json::first_json_object(R"({"a": {"b": 1})"));
  EXPECT_FALSE(base::json::first_json_object("[1, 2]"));
  // A cut right after a key gives invalid JSON and is passed over for the cut before it.
  EXPECT_EQ(base::json::truncated_json_cut_points(R"({"a": "x", "b")"), R"({"a": "x"})");
  EXPECT_FALSE(base::json::truncated_json_cut_points(R"({"a": 12)"));  // never cut inside a number
  EXPECT_FALSE(base::json::truncated_json_cut_points("{"));
}

// The cut is the last one before the text stops reading, however many cuts follow it: a repeated member,
// a missing comma or nesting past the reader's limit ends every longer candidate, and a cut inside nested
// containers is closed with each of them.
TEST(ReplyExtraction, CutBeforeTheFirstFaultHoweverFarBack) {
  std::string items;
  for (int i = 0; i < 2000; ++i) items += R"(,"item")";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> closed;
  } cases[] = {
      {"comma missing before 2000 items", R"({"a":["x","y" "z")" + items, R"({"a":["x","y"]})"},
      {"member repeated", R"({"a":{"k":"v","k":"w"},"b":["c")", R"({"a":{"k":"v"}})"},
      {"nested", R"({"a":[{"b":["c",{"d":"e")", R"({"a":[{"b":["c",{"d":"e"}]}]})"},
      {"nesting past the limit", R"({"a":"x","b":)" + std::string(200, '[') + R"("y")", R"({"a":"x"})"},
      {"fault before any cut", R"({"a" "x","b":["c")" + items, std::nullopt},
      {"whole object", R"({"a":["x"],"b":"y"})", R"({"a":["x"],"b":"y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::truncated_json_cut_points(c.text), c.closed) << c.name;
}

// A typed reader's record failure takes part in the fallbacks; a stage that needs the whole object
// refuses a closed reply, while others take it and can tell.
TEST(ReplyExtraction, TypedReadersKnowWhenAReplyWasClosed) {
  auto reader = [](std::string_view text) -> Result<std::int64_t> {
    auto value = TRY(base::json::parse(text));
    if (!value.contains("n")) return fail(uncoded, std::string("missing field `n`"));
    return value["n"].get<std::int64_t>();
  };
  auto whole = read_reply_json<std::int64_t>(R"(Sure: {"n": 4, "why": "because"})", reader);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->value, 4);
  EXPECT_FALSE(whole->repaired());
  auto cut = read_reply_json<std::int64_t>(R"({"n": 4, "items": ["a", "b)", reader);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->repaired());

  // A complete object that does not read loses its tail under the default rule; the planning stages'
  // rule closes only a reply that was cut off, so a key given twice keeps the object unreadable.
  const std::string twice = R"({"n": 4, "why": "a", "n": 5})";
  auto shortened = read_reply_json<std::int64_t>(twice, reader);
  ASSERT_TRUE(shortened) << shortened.error();
  EXPECT_TRUE(shortened->repaired());
  EXPECT_FALSE(read_reply_json<std::int64_t>(twice, reader, ClosingRule::cut_off_only));
  auto cut_only =
      read_reply_json<std::int64_t>(R"({"n": 4, "items": ["a", "b)", reader, ClosingRule::cut_off_only);
  ASSERT_TRUE(cut_only) << cut_only.error();
  EXPECT_TRUE(cut_only->repaired());

  const std::string closed_reply = R"({"quote":"x","evidence_claim":"y")";
  EXPECT_TRUE(read_stage_reply("verify-evidence-claim-minimal", closed_reply, {}));
  EXPECT_EQ(
      (read_stage_reply("verify-evidence-claim-minimal", closed_reply, {}, WholeReply::required).error())
          .text(),
      "reply JSON was cut off before its end");
  EXPECT_TRUE(read_stage_reply("verify-evidence-claim-minimal", R"({"quote":"x","evidence_claim":"y"})", {},
                               WholeReply::required));
}

}  // namespace
}  // namespace corvalune::discover
