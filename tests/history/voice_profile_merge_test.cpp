/*
 * Checks how an imported voice profile store is merged into the local one, as a table of JSON
 * texts in and one line of text out. The helper merged turns a result into the number of added
 * profiles followed by the merged JSON, or into "error: " and the message, so that one string
 * comparison covers both outcomes.
 */
#include "history_transfer/voice_profile_merge.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvalune::history_transfer {
namespace {

// A current of nullopt means that there is no local store, which differs from a store that exists
// but is unreadable or has no profile list.
std::string merged(const std::optional<std::string>& current, const std::string& imported) {
  const auto result = merge_voice_profile_store(
      current, std::span(reinterpret_cast<const std::uint8_t*>(imported.data()), imported.size()));
  if (!result) return "error: " + result.error().text();
  return std::to_string(result->added) + " " + result->text;
}

TEST(VoiceProfileMerge, OnlyAddsProfilesOfTheSameEncoder) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string imported;
    std::string expected;
  };
  // In the second case "a" is already there and keeps its local form, the first "b" is added and
  // the second dropped, {"v":4} has neither id nor name and is left out, and "c" is added although
  // its name is taken, because its id is its key. That makes 2.
  const Case cases[] = {
      {"no local store: everything, even profiles without a key", std::nullopt,
       R"({"profiles": [{"name": "b", "z": 1, "a": 2}, {"x": 1}], "encoder": "e"})",
       R"(2 {"encoder":"e","profiles":[{"a":2,"name":"b","z":1},{"x":1}]})"},
      {"keys by id, else by name; each key once", R"({"profiles":[{"id":"a","name":"Ann"}]})",
       R"({"profiles":[{"id":"a","v":2},{"name":"b"},{"name":"b","v":3},{"v":4},{"id":"c","name":"Ann"}]})",
       R"(2 {"profiles":[{"id":"a","name":"Ann"},{"name":"b"},{"id":"c","name":"Ann"}]})"},
      {"another version", R"({"version":1,"profiles":[]})", R"({"version":2,"profiles":[{"id":"a"}]})",
       "error: the voice profiles come from another identity encoder"},
      {"an encoder on one side only", R"({"profiles":[]})", R"({"encoder":"e","profiles":[{"id":"a"}]})",
       "error: the voice profiles come from another identity encoder"},
      {"imported without a profile list", std::nullopt, R"({"profiles":{"id":"a"}})",
       "error: the voice profile store lists no profiles"},
      {"local without a profile list", R"([])", R"({"profiles":[{"id":"a"}]})",
       "error: this computer's voice profile store lists no profiles"},
  };
  for (const auto& c : cases) EXPECT_EQ(merged(c.current, c.imported), c.expected) << c.name;

  // Unreadable JSON on either side is refused with the reader's text.
  EXPECT_TRUE(merged(std::nullopt, "{").starts_with("error: ")) << merged(std::nullopt, "{");
  EXPECT_TRUE(merged(std::string("{"), R"({"profiles":[]})").starts_with("error: "));
  // One byte more than 16 MiB (16 x 1024 x 1024 = 16'777'216). Blanks alone are no JSON either, so
  // this message shows that the size is judged before the text is parsed.
  EXPECT_EQ(merged(std::nullopt, std::string(16'777'217, ' ')),
            "error: the voice profile store is too large");
}

}  // namespace
}  // namespace corvalune::history_transfer
