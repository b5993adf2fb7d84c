// The MCP tools' own rules that the end-to-end suite cannot reach with the stand-in's short meeting: the
// per-page text budget of transcript pages, and speaker-name hiding in summaries.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/recording_tools.h"
#include "mcp_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

TEST(HideSpeakerNames, NamesAndTheirWordsBecomeAliases) {
  const std::map<std::string, std::string> aliases{{"Anna Smith", "Speaker 1"}, {"Bob", "Speaker 2"}};
  EXPECT_EQ(mcp::hide_speaker_names("Anna Smith and BOB agreed; anna and Smith's team will follow up.", aliases),
            "Speaker 1 and Speaker 2 agreed; anna and Speaker 1's team will follow up.");
  // A word two speakers share stays; a label equal to its alias changes nothing; inside a word, no match.
  const std::map<std::string, std::string> shared{{"Anna Smith", "Speaker 1"}, {"Tom Smith", "Speaker 2"}};
  EXPECT_EQ(mcp::hide_speaker_names("Smith met Tom Smith and Tommy.", shared), "Smith met Speaker 2 and Tommy.");
  EXPECT_EQ(mcp::hide_speaker_names("Speaker 1 spoke.", {{"Speaker 1", "Speaker 1"}}), "Speaker 1 spoke.");
  EXPECT_EQ(mcp::hide_speaker_names("Zoë und Zoëy", {{"Zoë", "Speaker 3"}}), "Speaker 3 und Zoëy");
}

TEST_F(McpServiceTest, TranscriptPagesKeepToTheTextBudget) {
  start_listener();
  const auto client = issue({"transcripts:read"});
  const std::int64_t id = add_recording(1'700'000'000, "Long talk",
                                        {{"system", "A"}, {"system", "B"}, {"system", "A"}, {"system", "B"}});
  // 20,000 bytes each: three fit a page of 65,536 bytes.
  sql("UPDATE utterances SET text = substr(hex(zeroblob(10000)), 1, 20000)");
  const json range{{"recording_id", std::to_string(id)}, {"start_ms", 0}, {"end_ms", 100000}};
  const json first = call(client, "get_transcript_range", range);
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["result"]["utterances"].size(), 3u);
  ASSERT_TRUE(first["result"]["next_cursor"].is_string());
  json next = range;
  next["cursor"] = first["result"]["next_cursor"];
  const json second = call(client, "get_transcript_range", next);
  EXPECT_EQ(second["result"]["utterances"].size(), 1u);
  EXPECT_TRUE(second["result"]["next_cursor"].is_null());

  // One utterance over the budget on its own.
  sql("UPDATE utterances SET text = substr(hex(zeroblob(35000)), 1, 70000) WHERE idx = 0");
  const json too_large = call(client, "get_transcript_range", range);
  EXPECT_EQ(too_large["ok"], false);
  EXPECT_EQ(too_large["error"]["code"], "response_too_large");
  EXPECT_EQ(too_large["error"]["message"], "One transcript utterance exceeds the MCP response limit.");
}

}  // namespace
}  // namespace corvalune::testing
