// The "workflows.v1" document as a record: the writer's fixed order, what the reader fills in, skips or
// refuses, and the loading limits.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "workflows/state.h"

namespace corvalune::testing {
namespace {

using workflows::WorkflowState;

// Compared byte for byte, so a new, renamed or moved field in the writer must be changed here too.
// An absent detection is written as null, not left out.
constexpr std::string_view kDefault =
    R"({"version":1,"config_revision":0,"settings":{"detect_followups":false,"workflows":[]},"suggestions":[],)"
    R"("seen":{},"handled":[],"set_aside":0,"drafted":[],"followups_seen":{},"last_detection":null})";

// Builds the suggestion as raw text so that a test controls field order and number spelling.
// extra_step lands inside the steps array and may hold several steps joined by commas; extra
// follows the array and must bring its own leading comma. The evidence has no speaker, which the
// reader accepts.
std::string suggestion(const std::string& extra_step = R"({"provider":"slack","draft":{"action":"slack_message",)"
                                                       R"("text":"b","channel":""},"opened":false})",
                       const std::string& extra = "") {
  return R"({"id":"0123456789abcdef0123456789abcdef","workflow_id":"w","workflow_name":"W","session_id":7,)"
         R"("recording_title":"T","created_ms":5,"title":"t","evidence":{"stable_id":"s1","fingerprint":"f",)"
         R"("source":"system","start_ms":10,"quote":"q"},"steps":[)" +
         extra_step + "]" + extra + "}";
}

TEST(WorkflowStateRecord, DefaultsAreWrittenInTheirFixedOrder) {
  EXPECT_EQ(WorkflowState{}.serialize(), kDefault);
  // An empty object reads, so no top-level field is required, not even the version.
  auto empty = WorkflowState::deserialize("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->serialize(), kDefault);
}

// Unknown fields are dropped at the top level, in a suggestion and in a sent record. Settings and
// workflows are stricter: `enabled` in settings and a known `trigger` are accepted and dropped,
// while other unknown fields are refused, as the next test shows.
TEST(WorkflowStateRecord, ReaderFillsInSkipsAndDropsAtTheNextSave) {
  const std::string text =
      R"({"colour":[1,{"a":2}],"version":1,"config_revision":3,)"
      R"("settings":{"enabled":true,"workflows":[{"id":"a","name":"n","instruction":"i","enabled":true,)"
      R"("trigger":"both","steps":["jira"]}]},"suggestions":[)" +
      suggestion(R"({"provider":"slack","draft":{"action":"slack_message","text":"b","channel":""},"opened":true,)"
                 R"("sent":null},{"provider":"jira","draft":{"action":"jira_create","title":"t","text":"b"},)"
                 R"("opened":false,"sent":{"action_id":"x","outcome":"created","time_ms":9,"later":1}})",
                 R"(,"unknown":{"nested":true})") +
      R"(],"seen":{"7:w:s1":"old","7:w:s1":"new"},"followups_seen":{"7":"b","-3":"a"},)"
      R"("last_detection":{"session_id":7,"title":"T","created":2}})";
  auto state = WorkflowState::deserialize(text);
  ASSERT_TRUE(state) << state.error();
  EXPECT_FALSE(state->settings.detect_followups);
  // A key repeated inside the seen map is no error: the last value wins. A repeated record field
  // such as version is refused instead.
  EXPECT_EQ(state->seen.at("7:w:s1"), "new");
  EXPECT_EQ(state->last_detection->unchecked, 0u);
  const std::string written = state->serialize();
  // The missing speaker comes back as null and the missing unchecked as 0, but a step whose sent
  // is null loses the field. The key "-3" precedes "7" in both numeric and byte order, so this
  // text does not tell which of the two the writer uses.
  EXPECT_EQ(written,
            R"({"version":1,"config_revision":3,"settings":{"detect_followups":false,"workflows":[{"id":"a",)"
            R"("name":"n","instruction":"i","enabled":true,"steps":["jira"]}]},"suggestions":[{"id":)"
            R"("0123456789abcdef0123456789abcdef","workflow_id":"w","workflow_name":"W","session_id":7,)"
            R"("recording_title":"T","created_ms":5,"title":"t","evidence":{"stable_id":"s1","fingerprint":"f",)"
            R"("source":"system","start_ms":10,"speaker":null,"quote":"q"},"steps":[{"provider":"slack","draft":)"
            R"({"action":"slack_message","text":"b","channel":""},"opened":true},{"provider":"jira","draft":)"
            R"({"action":"jira_create","title":"t","text":"b"},"opened":false,"sent":{"action_id":"x",)"
            R"("outcome":"created","reference":null,"label":null,"time_ms":9}}]}],"seen":{"7:w:s1":"new"},)"
            R"("handled":[],"set_aside":0,"drafted":[],"followups_seen":{"-3":"a","7":"b"},)"
            R"("last_detection":{"session_id":7,"title":"T","created":2,"unchecked":0}})");
  // The first save has already filled in and dropped everything, so a second round trip must
  // change nothing.
  EXPECT_EQ(WorkflowState::deserialize(written)->serialize(), written);
}

TEST(WorkflowStateRecord, OneFaultAnywhereMakesTheWholeTextMalformed) {
  // A null version is refused although a missing one is fine. In the depth case the outer object
  // counts as a level: 1 + 127 arrays is 128 and fails, 1 + 126 is 127 and reads.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"settings without workflows", R"({"settings":{"detect_followups":true}})"},
      {"unknown field in settings", R"({"settings":{"workflows":[],"colour":1}})"},
      {"unknown field in a workflow",
       R"({"settings":{"workflows":[{"id":"a","name":"n","instruction":"i","enabled":true,"steps":[],"x":1}]}})"},
      {"unknown trigger",
       R"({"settings":{"workflows":[{"id":"a","name":"n","instruction":"i","enabled":true,"trigger":"later",)"
       R"("steps":[]}]}})"},
      {"version 256", R"({"version":256})"},
      {"negative revision", R"({"config_revision":-1})"},
      {"version null", R"({"version":null})"},
      {"two version fields", R"({"version":1,"version":1})"},
      {"fractional created_ms", "{\"suggestions\":[" + suggestion() + "]}"},
      {"suggestion without title", R"({"suggestions":[{"id":"a","workflow_id":"w","workflow_name":"W",)"
                                   R"("session_id":7,"recording_title":"T","created_ms":5,"evidence":{},"steps":[]}]})"},
      {"unknown provider",
       "{\"suggestions\":[" + suggestion(R"({"provider":"fax","draft":{"action":"slack_message"},"opened":false})") +
           "]}"},
      {"unknown draft kind",
       "{\"suggestions\":[" + suggestion(R"({"provider":"slack","draft":{"action":"fax_send"},"opened":false})") +
           "]}"},
      {"followups_seen key with a letter", R"({"followups_seen":{"7a":"x"}})"},
      {"too deep", "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    // The table holds a valid suggestion for this case, and the fault is put in here, found by its
    // label, so both strings must stay equal. The 14 is the length of `"created_ms":5`. The value
    // 5.0 equals 5 but is refused for its spelling.
    if (std::string_view(c.what) == "fractional created_ms") text.replace(text.find("\"created_ms\":5"), 14, "\"created_ms\":5.0");
    EXPECT_FALSE(WorkflowState::deserialize(text));
  }
  // One level less than the limit still reads.
  EXPECT_TRUE(WorkflowState::deserialize("{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}"));
}

TEST(WorkflowStateRecord, LoadingChecksRefuseWhatTheLimitsDoNotAllow) {
  // Each refusal below must equal this one error, whichever limit was broken.
  const auto unavailable = workflows::storage_unavailable();
  // Left without its closing brackets so that the same text can be closed at 100 suggestions or
  // extended to 101. The suggestions share one id, which loading accepts.
  std::string hundred = "{\"suggestions\":[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + suggestion();
  EXPECT_TRUE(workflows::read_state(hundred + "]}"));
  EXPECT_EQ(workflows::read_state(hundred + "," + suggestion() + "]}"), unavailable);
  EXPECT_EQ(workflows::read_state(R"({"version":2})"), unavailable);
  nlohmann::json seen = nlohmann::json::object();
  // The keys must differ, because an object keeps one value per key and repeats would not raise
  // the count.
  for (int i = 0; i < 20000; ++i) seen["7:w:" + std::to_string(i)] = "f";
  EXPECT_TRUE(workflows::read_state(nlohmann::json{{"seen", seen}}.dump()));
  // A letter cannot collide with the numbered keys, so this is entry 20001, one more than loading
  // allows.
  seen["7:w:x"] = "f";
  EXPECT_EQ(workflows::read_state(nlohmann::json{{"seen", seen}}.dump()), unavailable);
}

}  // namespace
}  // namespace corvalune::testing
