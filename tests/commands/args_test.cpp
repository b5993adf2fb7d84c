/*
 * Checks how command arguments are read from a call's JSON text and what a failed read says, first
 * through `Args` alone and then through a `Dispatcher`. The table rows go through `read`, which
 * builds a call with `CallProbe`, picks one getter and flattens its `Result` to a string, so one
 * comparison covers value, absence and error wording alike. The dispatcher cases register a
 * handler that reads with `TRY`, send calls through it and inspect the reply: message, code and
 * sentence. The last case leaves JSON aside and covers `command::require` on a slot that is empty
 * and then filled.
 */
#include "command/args.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sentence.h"
#include "base/slot.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/task_runtime.h"

namespace corvalune::lib {
namespace {

using command::Args;
using testing::Answer;
using testing::CallProbe;
using testing::rejected;
using testing::resolved;

// Picks the `Args` method a row calls, so rows whose getters return different types fit in one
// vector. A new value needs its own case in `read`.
enum class Getter { boolean, string, int64, optional_boolean, optional_string, optional_int64, raw };

// For a `Result<std::optional<T>>` both overloads match and the more specialized one below wins,
// so an absent value never reaches the formatting here.
template <class T>
std::string shown(const Result<T>& result) {
  if (!result) return "error: " + result.error().text();
  // JSON is printed with `dump()`, which shows null as `null`. The branch not taken is discarded
  // at compile time, so the JSON type needs no fmt formatter.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "value: " + result->dump();
  } else {
    return fmt::format("value: {}", *result);
  }
}

template <class T>
std::string shown(const Result<std::optional<T>>& result) {
  if (!result) return "error: " + result.error().text();
  // A successful read without a value gets its own word, which keeps it apart from an error and
  // from a null read with `raw`.
  if (!result->has_value()) return "nothing";
  return fmt::format("value: {}", **result);
}

// Reads `key` with `getter` from the arguments of a `set_open_at_login` call.
std::string read(Getter getter, std::string args_json, std::string_view key) {
  // The probe only builds the call; nothing dispatches it, so no answer is recorded.
  CallProbe probe;
  const Args args(probe.call("set_open_at_login", "main", std::move(args_json)));
  switch (getter) {
    case Getter::boolean:
      return shown(args.boolean(key));
    case Getter::string:
      return shown(args.string(key));
    case Getter::int64:
      return shown(args.int64(key));
    case Getter::optional_boolean:
      return shown(args.optional_boolean(key));
    case Getter::optional_string:
      return shown(args.optional_string(key));
    case Getter::optional_int64:
      return shown(args.optional_int64(key));
    case Getter::raw:
      return shown(args.raw(key));
  }
  // Reached only if `getter` holds none of the enumerators, since each case returns.
  return "";
}

// Starts with the `error: ` that `shown` adds. Key and command are fixed in the text, so it fits
// only reads of `enabled` made through `read`.
constexpr std::string_view kPrefix = "error: invalid args `enabled` for command `set_open_at_login`: ";

TEST(Args, TypedGettersNameTheArgumentAndTheCommand) {
  struct Case {
    Getter getter;
    std::string args;
    std::string expected;
  };
  const auto error = [](std::string_view message) { return std::string(kPrefix) + std::string(message); };
  // The reason names command and key once more, so the full text carries each of them twice.
  const std::string missing = error("command set_open_at_login missing required key enabled");
  // Keys match by exact case, so `Enabled` counts as missing, and so does every key when the
  // arguments are an array. The optional getters excuse absence and null, not a wrong type.
  // 9223372036854775807 is the largest int64 and is read; one more is still an integer, so it is
  // an invalid value rather than an invalid type, while 2.0 is refused as floating point although
  // it is whole. `raw` takes null as a value but still needs the key.
  const std::vector<Case> cases = {
      {Getter::boolean, R"({"enabled":true})", "value: true"},
      {Getter::boolean, R"({})", missing},
      {Getter::boolean, R"({"Enabled":true})", missing},
      {Getter::boolean, R"([])", missing},
      {Getter::boolean, R"({"enabled":"x"})", error(R"(invalid type: string "x", expected a boolean)")},
      {Getter::boolean, R"({"enabled":null})", error("invalid type: null, expected a boolean")},
      {Getter::boolean, R"({"enabled":1})", error("invalid type: integer `1`, expected a boolean")},
      {Getter::string, R"({"enabled":"on"})", "value: on"},
      {Getter::string, R"({"enabled":5})", error("invalid type: integer `5`, expected a string")},
      {Getter::string, R"({"enabled":false})", error("invalid type: boolean `false`, expected a string")},
      {Getter::string, R"({"enabled":["a"]})", error("invalid type: sequence, expected a string")},
      {Getter::string, R"({"enabled":{"a":1}})", error("invalid type: map, expected a string")},
      {Getter::string, R"({"enabled":1})", error("invalid type: integer `1`, expected a string")},
      {Getter::int64, R"({"enabled":-3})", "value: -3"},
      {Getter::int64, R"({"enabled":9223372036854775807})", "value: 9223372036854775807"},
      {Getter::int64, R"({"enabled":9223372036854775808})",
       error("invalid value: integer `9223372036854775808`, expected i64")},
      {Getter::int64, R"({"enabled":1.5})", error("invalid type: floating point `1.5`, expected i64")},
      {Getter::int64, R"({"enabled":2.0})", error("invalid type: floating point `2.0`, expected i64")},
      {Getter::int64, R"({"enabled":"7"})", error(R"(invalid type: string "7", expected i64)")},
      {Getter::optional_boolean, R"({})", "nothing"},
      {Getter::optional_boolean, R"({"enabled":null})", "nothing"},
      {Getter::optional_boolean, R"({"enabled":false})", "value: false"},
      {Getter::optional_string, R"({"enabled":7})", error("invalid type: integer `7`, expected a string")},
      {Getter::optional_int64, R"({"enabled":12})", "value: 12"},
      {Getter::optional_int64, R"({"enabled":true})", error("invalid type: boolean `true`, expected i64")},
      {Getter::raw, R"({"enabled":null})", "value: null"},
      {Getter::raw, R"({"enabled":{"b":[1]}})", R"(value: {"b":[1]})"},
      {Getter::raw, R"({})", missing},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(read(test_case.getter, test_case.args, "enabled"), test_case.expected) << test_case.args;
  }
}

TEST(Args, StringsInErrorsAreQuotedWithEscapes) {
  // The JSON string decodes to a"b\c, a line break and d. The message escapes it again, so the
  // quoted part looks just like the input and the error stays on one line.
  EXPECT_EQ(read(Getter::boolean, R"({"enabled":"a\"b\\c\nd"})", "enabled"),
            std::string(kPrefix) + R"(invalid type: string "a\"b\\c\nd", expected a boolean)");
}

TEST(Args, UnreadableArgumentsFailEveryKeyWithTheReadersMessage) {
  // An object left open, a key given twice, and text after the closing brace. The last would be a
  // missing key if the leading `{}` were read by itself, so the reader's error has to come before
  // any lookup.
  for (const std::string args : {R"({"enabled":true)", R"({"enabled":true,"enabled":false})", R"({} x)"}) {
    const std::string text = read(Getter::boolean, args, "enabled");
    EXPECT_TRUE(text.starts_with(kPrefix)) << text;
    // Each input is a single line, so the line is 1; the column depends on the input and is left
    // open.
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

// Through the dispatcher: a command whose argument fails answers the argument error and does not run.
TEST(Args, AFailedArgumentStopsTheCommand) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  // A plain int is enough because the test counts on the command being answered before `dispatch`
  // returns; `answers()` below does not wait either.
  int ran = 0;
  ASSERT_TRUE(dispatcher
                  .set_handler("set_open_at_login",
                               [&ran](const CommandCall& call) -> Result<CommandValue> {
                                 const Args args(call);
                                 // On failure `TRY` returns the error from the handler at once, so
                                 // `ran` grows only when the argument was read.
                                 const bool enabled = TRY(args.boolean("enabled"));
                                 ++ran;
                                 return CommandValue{enabled ? R"({"enabled":true})"
                                                             : R"({"enabled":false})"};
                               })
                  .has_value());

  CallProbe wrong;
  // True means that the name was routed to a handler, not that the handler succeeded.
  ASSERT_TRUE(dispatcher.dispatch(wrong.call("set_open_at_login", "main", R"({"enabled":"x"})")));
  EXPECT_EQ(
      wrong.answers(),
      std::vector<Answer>{rejected(
          R"(invalid args `enabled` for command `set_open_at_login`: invalid type: string "x", expected a boolean)",
          "invalid_argument")});
  EXPECT_EQ(ran, 0);

  // A new probe, because one probe gathers the answers of all calls made from it. The dispatcher
  // stays the same, so `ran` counts over both calls.
  CallProbe right;
  ASSERT_TRUE(dispatcher.dispatch(right.call("set_open_at_login", "main", R"({"enabled":true})")));
  EXPECT_EQ(right.answers(), std::vector<Answer>{resolved(R"({"enabled":true})")});
  EXPECT_EQ(ran, 1);
}

// The page reads an argument refusal by its code and translates it by its sentence: the argument, the
// command and the reason apart, the reason a sentence of its own where the reader worded it.
TEST(Args, ARefusedArgumentReachesThePageWithItsCodeAndSentence) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  ASSERT_TRUE(dispatcher
                  .set_handler("set_open_at_login",
                               [](const CommandCall& call) -> Result<CommandValue> {
                                 const Args args(call);
                                 // Reads run in order and the first failure ends the handler, so
                                 // the row about `limit` has to supply a valid `enabled` to get
                                 // that far.
                                 TRY(args.boolean("enabled"));
                                 TRY(args.optional_u32("limit"));
                                 return CommandValue{};
                               })
                  .has_value());
  // `sentence` is the expected JSON, null where the row checks the parts instead. For
  // `{"enabled":1}` the outer `{0}` and `{1}` take the key and the command, and `{2}` is a nested
  // sentence filled with "integer `1`" and "a boolean". The missing-key reason takes its arguments
  // the other way round, command first.
  const struct {
    const char* args;
    const char* code;
    const char* sentence;
  } cases[] = {
      {"{}", "missing_argument",
       R"({"key":"invalid args `{0}` for command `{1}`: {2}","args":["enabled","set_open_at_login",)"
       R"({"key":"command {0} missing required key {1}","args":["set_open_at_login","enabled"]}]})"},
      {R"({"enabled":1})", "invalid_argument",
       R"({"key":"invalid args `{0}` for command `{1}`: {2}","args":["enabled","set_open_at_login",)"
       R"({"key":"invalid type: {0}, expected {1}","args":["integer `1`","a boolean"]}]})"},
      {R"({"enabled":true,"limit":-1})", "invalid_argument",
       R"({"key":"invalid args `{0}` for command `{1}`: {2}","args":["limit","set_open_at_login",)"
       R"({"key":"invalid value: integer `{0}`, expected {1}","args":["-1","u32"]}]})"},
      // The JSON reader's own words are the reason as they stand.
      {"{", "invalid_argument", nullptr},
  };
  for (const auto& c : cases) {
    // A bare reply instead of `CallProbe`, whose recorded answers drop the sentence. `seen` is new
    // for each row, so no row can pass on the error of the one before.
    command::CommandError seen;
    auto reply = std::make_shared<command::Reply>([&](command::Reply::Answer given) { seen = given.error; });
    ASSERT_TRUE(dispatcher.dispatch(CommandCall{"set_open_at_login", "main", c.args, reply}));
    EXPECT_EQ(seen.code, c.code) << c.args;
    // Filling in the placeholders must give exactly the plain message, nested reason included.
    EXPECT_EQ(seen.sentence.text(), seen.message) << c.args;
    if (c.sentence) {
      EXPECT_EQ(base::sentence_json(seen.sentence).dump(), c.sentence) << c.args;
    } else {
      EXPECT_EQ(seen.sentence.key, "invalid args `{0}` for command `{1}`: {2}");
      // The reason is plain text here, not a nested sentence; `at` throws if there are fewer than
      // three arguments.
      EXPECT_NE(seen.sentence.args.at(2).find(" at line 1 column "), std::string::npos) << seen.message;
    }
  }
}

TEST(Args, MissingManagedStateNamesTheFieldAndTheCommand) {
  // An empty type is enough, since only whether the slot is filled matters.
  struct Unregistered {};
  base::Slot<Unregistered> slot;
  CallProbe probe;
  // `store` is only a label for the message; the command's name comes from the call.
  const auto state = command::require(slot, probe.call("storage_state"), "store");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().text(), "state not managed for field `store` on command `storage_state`");

  // The same slot, now filled: the earlier refusal leaves nothing behind that blocks a later
  // `require`.
  ASSERT_TRUE(slot.set(std::make_shared<Unregistered>()));
  EXPECT_TRUE(command::require(slot, probe.call("storage_state"), "store").has_value());
}

}  // namespace
}  // namespace corvalune::lib
