// The meeting workflows' settings travel through a history file with the real settings manager on both
// sides: saved settings are exported, adopted by a computer whose settings were never saved (announced to
// the page), and never overwrite settings that were saved once.

#include <filesystem>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "history/history_fixture.h"
#include "support/store_fixture.h"
#include "workflows/manager.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Result<void> save_settings(Installation& installation, const workflows::Settings& settings,
                           std::uint64_t revision) {
  auto locked = installation.meeting_workflows->lock();
  if (!locked) return fail(locked.error());
  return base::as_text(workflows::replace_settings(**locked, *installation.store, settings, revision));
}

std::optional<json> stored_document(Installation& installation) {
  const auto text = query_text(*installation.store, "SELECT value FROM settings WHERE key='workflows.v1'");
  if (!text) return std::nullopt;
  return json::parse(*text);
}

int workflow_events(Installation& installation) {
  int count = 0;
  for (const auto& event : installation.shell.emitted()) count += event.event == "corvalune://workflows";
  return count;
}

TEST(WorkflowSettingsTransfer, SavedSettingsAreExportedAndAdoptedOnlyWhereNoneWereSaved) {
  Installation home(std::nullopt, true);
  seed_history(home);
  const fs::path file = home.temp_ / "history.corvalune";
  // Settings never saved are not exported.
  home.export_to(file);
  Installation untouched(std::nullopt, true);
  untouched.shell.answer_file_dialogs(file);
  EXPECT_NE(untouched.call("import_history").text.find(R"("workflows_adopted":false)"), std::string::npos);
  fs::remove(file);

  const workflows::Settings settings{
      .detect_followups = true,
      .workflows = {workflows::Workflow{.id = "meetings",
                                        .name = "Arrange follow-up meetings",
                                        .instruction =
                                            "Find an explicit agreement or request to schedule a "
                                            "follow-up meeting. Ignore tentative possibilities and "
                                            "cancelled meetings.",
                                        .enabled = true,
                                        .steps = {"google_calendar"}}}};
  ASSERT_TRUE(save_settings(home, settings, 0));
  home.export_to(file);

  Installation away(std::nullopt, true);
  away.shell.answer_file_dialogs(file);
  const auto imported = away.call("import_history");
  EXPECT_NE(imported.text.find(R"("workflows_adopted":true)"), std::string::npos) << imported.text;
  const auto document = stored_document(away);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["config_revision"], 1);
  EXPECT_EQ((*document)["settings"]["detect_followups"], true);
  // The earlier built-in text is upgraded on the way in, as a load would.
  EXPECT_TRUE((*document)["settings"]["workflows"][0]["instruction"].get<std::string>().find(
                  "a new follow-up") != std::string::npos);
  EXPECT_EQ(workflow_events(away), 1);
  EXPECT_TRUE(away.meeting_workflows->work_pending);

  // Settings saved once are kept: a second import adopts nothing.
  away.shell.answer_file_dialogs(file);
  EXPECT_NE(away.call("import_history").text.find(R"("workflows_adopted":false)"), std::string::npos);
  EXPECT_EQ((*stored_document(away))["config_revision"], 1);
  EXPECT_EQ(workflow_events(away), 1);
}

}  // namespace
}  // namespace corvalune::testing
