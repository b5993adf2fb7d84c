/*
 * Pins down the JSON reader through its public functions: which texts it accepts, what value each
 * becomes, and the exact sentence and position it gives for a refusal. Two tables drive the bulk
 * of the checks, one of accepted texts run through parse and one of refused texts run through
 * three readers that must agree word for word. The remaining tests cover what a table of defaults
 * cannot: the read options, the depth limit, written order, salvaging one member, keeping one
 * member as text, turning arrays into records, and compact output. The tests share no state, so
 * they can run in any order. Error sentences are compared in full in many places, so rewording one
 * or moving its column breaks tests here.
 */
#include "base/json.h"
#include "base/json_kept_member.h"
#include "base/json_repeated_member.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

namespace corvalune::base::json {
namespace {

using Duplicates = ReadOptions::Duplicates;

// Gives "[[]]" for depth 2. The innermost array is empty, so the number of brackets opened is
// exactly the depth the reader must count. Depth 0 gives an empty text, which the reader refuses.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Values that must be accepted, with the value they must read as.
struct Accepted {
  // Becomes part of the GoogleTest name, so it must be unique within the table and use only
  // letters, digits and underscores.
  std::string_view name;
  std::string text;
  // nlohmann::json turns a braced list into an object when every element is a pair that starts
  // with a string, and into an array otherwise. Cases meant as arrays of containers therefore
  // spell out json::array.
  nlohmann::json expected;
};

// Test names carry the case; printing the whole record would only add noise to the test list.
void PrintTo(const Accepted& c, std::ostream* out) { *out << c.name; }

class AcceptedTest : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, ReadsTheValue) {
  const Accepted& c = GetParam();
  const auto value = parse(c.text);
  ASSERT_TRUE(value.has_value()) << value.error();
  // Compares numbers by value across integer kinds, so a 1 read as signed would still pass here.
  // The kinds are checked in JsonNumbers.
  EXPECT_EQ(*value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Json, AcceptedTest,
    ::testing::Values(
        Accepted{"null", "null", nullptr}, Accepted{"true", " true ", true},
        Accepted{"false", "false", false}, Accepted{"string", R"("a\"b\\c\u00e9")", "a\"b\\c\xC3\xA9"},
        Accepted{"utf8_string", "\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"",
                 "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        Accepted{"surrogate_pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        Accepted{"object", R"({"b":1,"a":[true,null,"x"]})", {{"a", {true, nullptr, "x"}}, {"b", 1}}},
        Accepted{"empty_containers", "[{},[]]",
                 nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array()})},
        Accepted{"whitespace_everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\n", {{"a", {1, 2}}}},
        Accepted{"nested_object_in_array", R"([{"a":{"b":{}}}])",
                 nlohmann::json::array({{{"a", {{"b", nlohmann::json::object()}}}}})},
        Accepted{"top_level_number_at_end", "42", 42}),
    [](const ::testing::TestParamInfo<Accepted>& param_info) { return std::string(param_info.param.name); });

// Texts that must be refused, with the exact error.
struct Refused {
  std::string_view name;
  // An owning string rather than a C string, so that a case can hold a NUL byte:
  // trailing_after_nul passes its length of 7 explicitly, and the reader must see the NUL at
  // column 4 as trailing text instead of stopping there.
  std::string text;
  // Lines and columns start at 1, and columns count bytes, not characters. In invalid_utf8 the
  // bytes are [ " a b FF, so the bad one is column 5.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Refused.
void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, AnswersTheError) {
  const Refused& c = GetParam();
  const auto value = parse(c.text);
  ASSERT_FALSE(value.has_value()) << c.text;
  EXPECT_EQ(value.error().text(), c.error);
  // The ordered reader refuses the same way.
  const auto ordered = parse_ordered(c.text);
  // Stops the test before error() is taken from a result that holds a value.
  ASSERT_FALSE(ordered.has_value());
  EXPECT_EQ(ordered.error().text(), c.error);
  // The reader that tells repeats gives the same sentence, and the name and place apart for a repeat only.
  const auto told = corvalune::base::json::parse_telling_repeats(c.text);
  ASSERT_FALSE(told.has_value());
  EXPECT_EQ(told.error().message(), c.error);
  if (told.error().is(corvalune::base::json::JsonRefusal::repeated_member)) {
    const auto& repeated = told.error().details;
    EXPECT_EQ("duplicate member " + nlohmann::json(repeated.name).dump() + repeated.position, c.error);
  } else {
    // Catches a repeat that was refused with the right words but not marked as repeated_member.
    EXPECT_FALSE(c.error.starts_with("duplicate member")) << c.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Json, RefusedTest,
    ::testing::Values(
        Refused{"duplicate_member", R"({"id":1,"id":2})", "duplicate member \"id\" at line 1 column 9"},
        Refused{"duplicate_with_escapes", R"({"a\"b":1, "a\u0022b":2})",
                "duplicate member \"a\\\"b\" at line 1 column 12"},
        Refused{"duplicate_nested", R"([{"x":{"k":1,"k":2}}])", "duplicate member \"k\" at line 1 column 14"},
        Refused{"duplicate_multiline", "{\n  \"name\": \"a\",\n  \"id\": 1,\n    \"id\": 2\n}",
                "duplicate member \"id\" at line 4 column 5"},
        Refused{"depth_129", nested_arrays(129), "nesting deeper than 128 levels at line 1 column 129"},
        Refused{"depth_129_objects", std::string(128, '[') + "{\"a\":1}" + std::string(128, ']'),
                "nesting deeper than 128 levels at line 1 column 129"},
        Refused{"u64_max_plus_one", "18446744073709551616", "integer out of range at line 1 column 1"},
        Refused{"huge_integer_in_array", "[1, 123456789012345678901234567890]",
                "integer out of range at line 1 column 5"},
        Refused{"i64_min_minus_one", "[-9223372036854775809 ]", "integer out of range at line 1 column 2"},
        Refused{"float_overflow", "[1e400]", "number out of range at line 1 column 2"},
        Refused{"trailing_text", "[1]x", "trailing characters at line 1 column 4"},
        Refused{"trailing_value", "{} {}", "trailing characters at line 1 column 4"},
        Refused{"trailing_after_number", "12 3", "trailing characters at line 1 column 4"},
        Refused{"trailing_after_nul", std::string("[1]\0[2]", 7), "trailing characters at line 1 column 4"},
        Refused{"trailing_on_next_line", "{\"a\": 1}\n\n  ,", "trailing characters at line 3 column 3"},
        Refused{"invalid_utf8", "[\"ab\xFF\"]", "invalid UTF-8 in string at line 1 column 5"},
        Refused{"overlong_utf8", "[\"\xC0\xAF\"]", "invalid UTF-8 in string at line 1 column 3"},
        Refused{"encoded_surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
        Refused{"invalid_utf8_in_name", "{\"\xE6\x97\":1}", "invalid UTF-8 in string at line 1 column 5"},
        Refused{
            "lone_surrogate_escape", R"(["\ud800"])",
            "unpaired surrogate in string at line 1 column 9"},
        Refused{"unexpected_token", "[1,]",
                "unexpected ']' at line 1 column 4"},
        Refused{"missing_colon", "{\"a\" 1}", "unexpected number at line 1 column 6"},
        Refused{"empty_text", "",
                "unexpected end of input at line 1 column 1"},
        Refused{"unclosed_array", "[1,\n2", "unexpected end of input at line 2 column 2"},
        Refused{"comment", "[1 /* no */]", "invalid literal at line 1 column 4"},
        Refused{"single_quotes", "['a']", "invalid literal at line 1 column 2"},
        Refused{"raw_newline_in_string", "[\"a\nb\"]",
                "control character U+000A in string at line 1 column 4"},
        Refused{"invalid_escape", R"(["\q"])", "invalid escape in string at line 1 column 4"},
        Refused{"unterminated_string", "[\"abc", "unterminated string at line 1 column 6"},
        Refused{"invalid_number", "[1.5e]", "invalid number at line 1 column 6"},
        Refused{"literal_for_a_name", "{true:1}", "unexpected literal at line 1 column 5"},
        Refused{"multiline_syntax_error", "{\n  \"a\": 1,\n  \"b\": tru\n}",
                "invalid literal at line 3 column 11"}),
    [](const ::testing::TestParamInfo<Refused>& param_info) { return std::string(param_info.param.name); });

// The spelling decides the kind: an integer without a minus is unsigned, one with a minus is
// signed, and a fraction or exponent makes a float even when the value is whole, as in 1e3.
TEST(JsonNumbers, KeepTheirKindsApart) {
  struct Case {
    std::string text;
    nlohmann::json::value_t kind;
  };
  const Case cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"-1", nlohmann::json::value_t::number_integer},
      {"-9223372036854775808", nlohmann::json::value_t::number_integer},
      {"1.5", nlohmann::json::value_t::number_float},
      {"1e3", nlohmann::json::value_t::number_float},
      {"-2.5E-3", nlohmann::json::value_t::number_float},
  };
  for (const Case& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.kind) << c.text;
  }
  // The type alone would not show a rounded value. Both integer limits are checked exactly, since
  // a detour through double would turn 18446744073709551615 into 2^64. Reading through the result
  // without a check is fine here because the loop has already required these texts to parse.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-1")->get<std::int64_t>(), -1);
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(parse("1.5")->get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(parse("1e3")->get<double>(), 1000.0);
}

// A UTF-8 byte order mark is ignored (RFC 8259 allows it); columns still count its bytes.
TEST(JsonBom, IsSkippedAndCountedInColumns) {
  EXPECT_EQ(*parse("\xEF\xBB\xBF[1]"), nlohmann::json::array({1}));
  const auto value = parse("\xEF\xBB\xBF[1,]");
  ASSERT_FALSE(value.has_value());
  // The ] is the fourth byte of the array text, and the three bytes of the mark move it to column
  // 7.
  EXPECT_EQ(value.error().text(), "unexpected ']' at line 1 column 7");
}

TEST(JsonDuplicates, LastWinsWhenAsked) {
  const ReadOptions last_wins{.duplicates = Duplicates::last_wins};
  const auto value = parse(R"({"id":1,"x":true,"id":{"deep":[2]}})", last_wins);
  ASSERT_TRUE(value.has_value()) << value.error();
  // The later value replaces the earlier one whole, even when a number gives way to an object;
  // nothing is merged.
  EXPECT_EQ(*value, (nlohmann::json{{"id", {{"deep", {2}}}}, {"x", true}}));

  const auto ordered = parse_ordered(R"({"id":1,"x":true,"id":3})", last_wins);
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  // In the ordered form the member takes the last value but keeps its first place, so id still
  // comes before x.
  EXPECT_EQ(to_compact_string(*ordered), R"({"id":3,"x":true})");
}

// Unpaired surrogate escapes are refused by default and read as U+FFFD when asked; pairs, escaped
// backslashes and text outside strings are left alone.
TEST(JsonSurrogates, LoneOnesBecomeTheReplacementCharacterWhenAsked) {
  const ReadOptions replace{.replace_lone_surrogates = true};
  const std::array<std::pair<std::string_view, std::string_view>, 6> cases = {{
      {R"(["cut \ud83d"])", "cut \xEF\xBF\xBD"},
      {R"(["\ude00 then"])", "\xEF\xBF\xBD then"},
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},
      {R"(["\\ud800"])", "\\ud800"},
      {R"(["end \ud800"])", "end \xEF\xBF\xBD"},
  }};
  for (const auto& [text, expected] : cases) {
    if (text.find("\\\\") == std::string_view::npos) {
      EXPECT_FALSE(parse(text).has_value()) << text;
    }
    const auto value = parse(text, replace);
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error();
    EXPECT_EQ(value->at(0).get<std::string>(), expected) << text;
  }
  // A key and a nested object too; positions in errors stay those of the original text.
  EXPECT_EQ(parse(R"({"k\udc00":{"v":"\ud800"}})", replace).value(),
            (nlohmann::json{{"k\xEF\xBF\xBD", {{"v", "\xEF\xBF\xBD"}}}}));
  // Both escapes are six bytes long, so the stray x sits at the same column in the two texts and
  // the errors must be equal.
  EXPECT_EQ(parse(R"(["\ud800", x])", replace).error(), parse(R"(["\ufffd", x])").error());
}

// The id of a refused frame, when it can still be told.
TEST(JsonSalvage, ReadsTheOneTopLevelMemberBeforeAnyError) {
  // The answer is JSON text, so a string keeps its quotes while 7 comes back bare. Damage after
  // the member does no harm, whether a repeated cmd or an unfinished array, but damage before it
  // gives nothing. A repeat of id itself also gives nothing, since neither value can be preferred.
  // An id in a nested object or under a top-level array does not count, and a negative number or
  // an object as its value is not taken.
  const std::array<std::pair<std::string_view, std::optional<std::string>>, 9> cases = {{
      {R"({"id":7,"cmd":"x","cmd":"y"})", "7"},
      {R"({"cmd":"x","id":"a\ud800"})", "\"a\xEF\xBF\xBD\""},
      {R"({"id":8,"args":[[[[[[)", "8"},
      {R"({"args":{"id":1},"cmd":"x"})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":{"n":1}})", std::nullopt},
      {R"({"id":1,"id":2})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"cmd": oops, "id":3})", std::nullopt},
  }};
  for (const auto& [text, expected] : cases) EXPECT_EQ(salvage_member(text, "id"), expected) << text;
}

// A message's one large member is checked as the reader checks everything, with the same errors, but handed
// back as its text; the rest is read as usual.
TEST(JsonKeptMember, IsCheckedAsReadButHandedBackAsWritten) {
  struct Case {
    std::string_view text;
    // Empty when there is no such member at the top level of an object, or when its value is a
    // plain string, which then stays in the object.
    std::optional<std::string> kept;  // the text handed back
    // Where a value was kept as text, null stands in its place, so the member's name and position
    // remain visible.
    std::string object;               // the rest, compact
  };
  const Case kept[] = {
      {R"({"id":1,"args": { "a" : [1, 2.50, "\u00e9"] } ,"cmd":"x"})", R"({ "a" : [1, 2.50, "\u00e9"] })",
       R"({"id":1,"args":null,"cmd":"x"})"},
      {R"({"args":[{"args":{}}]})", R"([{"args":{}}])", R"({"args":null})"},
      {R"({"args":"text","x":{"args":{"y":1}}})", std::nullopt, R"({"args":"text","x":{"args":{"y":1}}})"},
      {R"({"cmd":"x"})", std::nullopt, R"({"cmd":"x"})"},
      {R"([{"args":{}}])", std::nullopt, R"([{"args":{}}])"},
  };
  for (const auto& c : kept) {
    const auto read = parse_ordered_keeping_text(c.text, "args");
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(read->second, c.kept) << c.text;
    EXPECT_EQ(to_compact_string(read->first), c.object) << c.text;
  }
  // Inside the kept value every refusal of the reader holds, at the same place.
  const std::vector<std::string> refused = {R"({"args":{"a":{"b":1,"b":2}}})", R"({"args":[1,2)",
                                 R"({"args":{"n":1e999}})", R"({"args":{"n":123456789012345678901234567890}})",
                                 R"({"args":{"t":"\x"}})", "{\"args\":{\"t\":\"\xff\"}}",
                                 R"({"args":{},"args":{}})", R"({"args":{}} x)",
                                 R"({"args":)" + nested_arrays(128) + "}"};
  for (const std::string& text : refused) {
    const auto read = parse_ordered_keeping_text(text, "args");
    ASSERT_FALSE(read.has_value()) << text;
    // Compared with the ordinary ordered reader instead of a written sentence, so the two cannot
    // drift apart.
    EXPECT_EQ(read.error(), parse_ordered(text).error()) << text;
  }
  // One array fewer makes exactly 128 levels with the object, which is still allowed.
  EXPECT_TRUE(parse_ordered_keeping_text(R"({"args":)" + nested_arrays(127) + "}", "args").has_value());
  // Lone surrogates read as U+FFFD when asked, in the kept text too.
  const auto replaced = parse_ordered_keeping_text(R"({"args":{"t":"cut \ud83d"}})", "args",
                                                   ReadOptions{.replace_lone_surrogates = true});
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->second, std::optional<std::string>(R"({"t":"cut \ufffd"})"));
}

// Names are tracked per object. The last element also checks that closing the inner object returns
// to the outer one's names, where id has not been seen yet.
TEST(JsonDuplicates, SameNameInDifferentObjectsIsFine) {
  EXPECT_TRUE(parse(R"([{"id":1},{"id":2},{"a":{"id":3},"id":4}])").has_value());
  EXPECT_TRUE(parse_ordered(R"([{"id":1},{"id":2},{"a":{"id":3},"id":4}])").has_value());
}

TEST(JsonDepth, LimitIsInclusive) {
  EXPECT_TRUE(parse(nested_arrays(128)).has_value());
  EXPECT_TRUE(parse_ordered(nested_arrays(128)).has_value());
  EXPECT_FALSE(parse(nested_arrays(129)).has_value());

  const auto shallow = parse("[[1]]", ReadOptions{.max_depth = 1});
  ASSERT_FALSE(shallow.has_value());
  // The column is that of the bracket that goes one level too deep, here the second.
  EXPECT_EQ(shallow.error().text(), "nesting deeper than 1 levels at line 1 column 2");
  EXPECT_TRUE(parse("[1]", ReadOptions{.max_depth = 1}).has_value());
}

TEST(JsonDepth, VeryDeepInputIsRefusedQuickly) {
  const auto value = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(value.has_value());
  // The brackets are never closed, yet the error is about depth at bracket 129 and not about the
  // end of the input, so reading stops at the limit.
  EXPECT_EQ(value.error().text(), "nesting deeper than 128 levels at line 1 column 129");
}

TEST(JsonOrdered, KeepsWrittenOrder) {
  const auto value = parse_ordered(R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(to_compact_string(*value), R"({"z":1,"a":{"y":2,"b":3},"m":[]})");
  // The sorted reader orders by bytes.
  EXPECT_EQ(to_compact_string(*parse(R"({"z":1,"a":{"y":2,"b":3},"m":[]})")),
            R"({"a":{"b":3,"y":2},"m":[],"z":1})");
}

TEST(JsonOrdered, ManyMembers) {
  std::string text = "{";
  // Builds {"k0":0,"k1":1,...}, with a comma before each member but the first.
  for (int i = 0; i < 5000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto value = parse_ordered(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  ASSERT_EQ(value->size(), 5000u);
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ((*value)["k4999"], 4999);
  // Drops the closing brace, then adds a second k17 after 5000 other names, so the repeat must be
  // found far from its first use.
  const auto duplicate = parse_ordered(text.substr(0, text.size() - 1) + ",\"k17\":0}");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().text().starts_with("duplicate member \"k17\" at line 1 column "))
      << duplicate.error();
}

TEST(JsonErrors, LongOrControlMemberNamesStayOnOneShortLine) {
  const std::string name(500, 'n');
  const auto value = parse("{\"" + name + "\":1,\"" + name + "\":2}");
  ASSERT_FALSE(value.has_value());
  // The name alone has 500 letters, so the sentence can stay under this bound only by shortening
  // it.
  EXPECT_LT(value.error().text().size(), 120u);
  EXPECT_EQ(value.error().text().find('\n'), std::string::npos);

  const auto control = parse(R"({"a\nb":1,"a\nb":2})");
  ASSERT_FALSE(control.has_value());
  // The newline is decoded in the name and must be escaped again in the sentence, or the error
  // would spread over two lines.
  EXPECT_EQ(control.error().text(), "duplicate member \"a\\nb\" at line 1 column 11");
}

// Error text may end up where the input must not. A repeated member is the exception, since its
// sentence gives the name.
TEST(JsonErrors, NeverEchoTheInput) {
  const auto value = parse("{\"secret meeting words\": tru}");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text().find("secret"), std::string::npos) << value.error();
  // This is the prefix nlohmann::json puts in its own exception messages, so finding it would mean
  // a library message had passed through.
  EXPECT_EQ(value.error().text().find("json.exception"), std::string::npos) << value.error();
}

TEST(JsonRecords, ArrayFormBecomesAnObject) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "title", "started_at"};
  const auto full = record_fields(nlohmann::json::array({7, "Standup", 1700000000}), kNames);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (nlohmann::json{{"id", 7}, {"title", "Standup"}, {"started_at", 1700000000}}));

  // Values are matched to names by position. Names beyond the end of a short array are left out,
  // not set to null.
  const auto shorter = record_fields(nlohmann::json::array({7}), kNames);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(*shorter, (nlohmann::json{{"id", 7}}));

  // A value that is already an object passes unchanged: the unknown extra stays, and the missing
  // id is not an error.
  const nlohmann::json object{{"title", "Retro"}, {"extra", true}};
  const auto passed = record_fields(object, kNames);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, object);

  // A fourth value has no name to go under, so the record is refused instead of being cut short.
  const auto longer = record_fields(nlohmann::json::array({1, 2, 3, 4}), kNames);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().text(), "record has 4 fields, expected at most 3");

  for (const nlohmann::json& other : {nlohmann::json(1), nlohmann::json("x"), nlohmann::json(nullptr)}) {
    const auto refused = record_fields(other, kNames);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "expected a record");
  }
}

// The names are chosen out of alphabetical order, so a result built in the sorted JSON type would
// put a first and fail.
TEST(JsonRecords, OrderedArrayFormKeepsNameOrder) {
  static constexpr std::array<std::string_view, 2> kNames{"z", "a"};
  const auto value = parse_ordered("[1, \"b\"]");
  ASSERT_TRUE(value.has_value());
  const auto record = record_fields(*value, kNames);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(to_compact_string(*record), R"({"z":1,"a":"b"})");
}

TEST(JsonCompact, NoSpacesUtf8KeptInvalidReplaced) {
  const nlohmann::json value{{"b", {1, 2.5, nullptr}}, {"a", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"}};
  EXPECT_EQ(to_compact_string(value),
            "{\"a\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\",\"b\":[1,2.5,null]}");
  // Joined from two pieces because b is a hex digit and would become part of the \xFF escape.
  const std::string invalid = std::string("a\xFF") + "b";
  // The library's dump() throws on invalid UTF-8 by default; here the bad byte becomes U+FFFD and
  // the text around it is kept.
  EXPECT_EQ(to_compact_string(nlohmann::json(invalid)), std::string("\"a\xEF\xBF\xBD") + "b\"");
  EXPECT_EQ(to_compact_string(nlohmann::json("line\nbreak")), R"("line\nbreak")");
}

TEST(JsonCompact, RoundTripsThroughTheReader) {
  const std::string text = R"({"a":[18446744073709551615,-9223372036854775808,0.1],"b":{"c":"\u00e9"}})";
  const auto value = parse(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(to_compact_string(*value),
            "{\"a\":[18446744073709551615,-9223372036854775808,0.1],\"b\":{\"c\":\"\xC3\xA9\"}}");
}

}  // namespace
}  // namespace corvalune::base::json
