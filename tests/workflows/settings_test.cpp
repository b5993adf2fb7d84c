// The meeting workflows' settings in the "workflows.v1" document: the load with its limits, the list's
// rules, the built-in upgrade, replacement under the expected revision, reset, and the work-pending flag.

#include "store/settings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "workflows/forget_recording.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using workflows::Workflow;

// The defaults form an entry that passes validation, so a case spells out just the field it puts
// under test. `enabled` is not set here and keeps the struct's own default.
Workflow workflow(std::string id, std::string name = "Name", std::string instruction = "Find things.",
                  std::vector<std::string> steps = {}) {
  return Workflow{.id = std::move(id),
                  .name = std::move(name),
                  .instruction = std::move(instruction),
                  .steps = std::move(steps)};
}

TEST(MeetingWorkflowSettings, ListRulesAreCheckedInOrder) {
  const auto invalid = workflows::workflow_failure(workflows::WorkflowFailure::invalid_settings);
  struct Case {
    const char* what;
    std::vector<Workflow> list;
    bool valid;
  };
  // Ids run from w0 to w11. They have to differ, or the repeated-id rule would reject the list
  // before its length mattered.
  std::vector<Workflow> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(workflow("w" + std::to_string(i)));
  std::vector<Workflow> thirteen = twelve;
  thirteen.push_back(workflow("w12"));
  // Where a limit has two rows, they sit on either side of it: 64 and 65 bytes for an id, 600 and
  // 601 characters for an instruction, 12 and 13 entries for the list. Other fields stay valid, so
  // a rejection points at the rule named in the row.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"twelve", twelve, true},
      {"thirteen", thirteen, false},
      {"id of 64 bytes", {workflow(std::string(64, 'a'))}, true},
      {"id of 65 bytes", {workflow(std::string(65, 'a'))}, false},
      {"empty id", {workflow("")}, false},
      {"id with a space", {workflow("a b")}, false},
      {"id with a slash", {workflow("a/b")}, false},
      {"repeated id", {workflow("a"), workflow("a")}, false},
      {"blank name", {workflow("a", "   ")}, false},
      {"name of 81 characters", {workflow("a", std::string(81, 'n'))}, false},
      {"instruction of 600 characters", {workflow("a", "n", std::string(600, 'i'))}, true},
      {"instruction of 601 characters", {workflow("a", "n", std::string(601, 'i'))}, false},
      {"four different steps", {workflow("a", "n", "i", {"jira", "slack", "teams", "gmail"})}, true},
      {"a step twice", {workflow("a", "n", "i", {"jira", "slack", "jira"})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(workflows::validate_settings(c.list).has_value(), c.valid);
  }
}

class MeetingWorkflowState : public WorkflowFixture {
 protected:
  // Writes the text straight to the settings row without validating it, which lets a test plant
  // malformed documents. A failed ASSERT leaves this helper only; the calling test carries on.
  void store_document(const std::string& text) {
    ASSERT_TRUE(store::save_setting(*store_, "workflows.v1", text));
  }
  // Dereferences the query result unchecked, so call it only once the row exists.
  std::string stored() { return *query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'"); }

  workflows::MeetingWorkflows manager;
};

TEST_F(MeetingWorkflowState, LoadAppliesItsLimitsAndUpgradesTheEarlierBuiltInText) {
  // `data` refers to state reached through `locked`, so `locked` must outlive every use of it.
  auto locked = manager.lock();
  ASSERT_TRUE(locked);
  auto& data = **locked;
  // A fresh installation: revision 0, nothing added, nothing written.
  ASSERT_TRUE(workflows::load_state(data, *store_));
  EXPECT_EQ(data.cached->config_revision, 0u);
  EXPECT_TRUE(data.cached->settings.workflows.empty());
  EXPECT_FALSE(query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'"));

  // Differs from the upgraded wording checked at the end, which says "a new follow-up meeting";
  // that check can pass only if the load replaced this text.
  const std::string earlier =
      "Find an explicit agreement or request to schedule a follow-up meeting. Ignore tentative possibilities "
      "and "
      "cancelled meetings.";
  // Broken structure yields storage_unavailable, while a well-formed entry with a bad id yields
  // invalid_settings. The wrapper {"x":""} takes 8 bytes, so 6000001 - 8 filler characters make a
  // document of 6000001 bytes, one over the accepted 6000000. Keep the upgrade case last, because
  // the checks after the loop read the state it leaves.
  const struct {
    std::string text;
    Result<void, workflows::WorkflowError> expected;
  } cases[] = {
      {R"({"version":2})", workflows::storage_unavailable()},
      {R"({"suggestions":)" + json(std::vector<json>(101, json::object())).dump() + "}",
       workflows::storage_unavailable()},
      {R"({"settings":{"workflows":[],"colour":1}})", workflows::storage_unavailable()},
      {R"({"settings":{"workflows":[{"id":"a b","name":"n","instruction":"i","enabled":true,"steps":[]}]}})",
       workflows::workflow_failure(workflows::WorkflowFailure::invalid_settings)},
      {"{\"x\":\"" + std::string(6000001 - 8, 'x') + "\"}",
       workflows::storage_unavailable()},
      {"{\"x\":\"" + std::string(6000000 - 8, 'x') + "\"}", ok()},
      {R"({"version":1,"config_revision":4,"settings":{"detect_followups":true,"enabled":true,"workflows":[)"
       R"({"id":"meetings","name":"Meet","instruction":")" +
           earlier +
           R"(","enabled":true,"trigger":"both",)"
           R"("steps":["google_calendar"]}]},"set_aside":3})",
       ok()},
  };
  for (const auto& c : cases) {
    // Cuts the label to 60 characters, so a failure doesn't print a document of six million.
    SCOPED_TRACE(c.text.substr(0, 60));
    // Clears the previous case's cache; otherwise a failed load could appear to have filled it.
    data = {};
    store_document(c.text);
    EXPECT_EQ(workflows::load_state(data, *store_), c.expected);
    EXPECT_EQ(data.cached.has_value(), c.expected.has_value());
  }
  // The revision is still the stored 4: upgrading the text on load does not count as a settings
  // change.
  EXPECT_EQ(data.cached->config_revision, 4u);
  EXPECT_TRUE(data.cached->settings.detect_followups);
  EXPECT_TRUE(data.cached->settings.workflows[0].instruction.starts_with(
      "Find an explicit agreement or request to schedule a new follow-up meeting."));
}

TEST_F(MeetingWorkflowState, ReplaceMovesTheRevisionForward) {
  auto locked = manager.lock();
  ASSERT_TRUE(locked);
  auto& data = **locked;
  workflows::Settings settings{.detect_followups = false,
                               .workflows = {workflow("decisions", "Share", "Find.", {"slack"})}};
  ASSERT_TRUE(workflows::replace_settings(data, *store_, settings, 0));
  // The first call moved the revision from 0 to 1, so expecting 0 again is refused even though the
  // settings are identical.
  EXPECT_EQ(workflows::replace_settings(data, *store_, settings, 0),
            workflows::workflow_failure(workflows::WorkflowFailure::settings_changed));
  // One accepted and one refused call leave the generation at 1, so a refusal doesn't advance it.
  EXPECT_EQ(data.settings_generation, 1u);
  const json document = json::parse(stored());
  EXPECT_EQ(document["config_revision"], 1);
  // nlohmann::json keeps object keys sorted, which makes this exact string comparison stable
  // whatever order the fields were written in.
  EXPECT_EQ(
      document["settings"].dump(),
      R"({"detect_followups":false,"workflows":[{"enabled":false,"id":"decisions","instruction":"Find.",)"
      R"("name":"Share","steps":["slack"]}]})");
}

TEST_F(MeetingWorkflowState, RefreshSetsTheWorkPendingFlagFromDetectionAndIntentAutomations) {
  // Starts as true so that the false below proves the refresh cleared it.
  manager.work_pending = true;
  manager.refresh_from_store(app_.store);
  EXPECT_FALSE(manager.work_pending);
  exec("INSERT INTO workflow_definitions(revision, graph) VALUES(1, '{}')");
  // No settings document is stored in this test, so the enabled automation in intent mode is what
  // raises the flag. The row is inserted behind the manager's back, hence the second refresh.
  exec(
      "INSERT INTO workflow_automation(workflow_id, enabled, mode, intent_rule, title_filter, "
      "interval_hours, "
      "next_due, cursor, graph, intent_condition) VALUES(1, 1, 'intent', 'x', '', 0, 0, 0, '{}', 'a "
      "decision')");
  manager.refresh_from_store(app_.store);
  EXPECT_TRUE(manager.work_pending);
}

}  // namespace
}  // namespace corvalune::testing
