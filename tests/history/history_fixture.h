#pragma once
// Installations for the history tests: each is an application with the in-memory shell, a real store
// in its own data folder and the history commands behind the command guard, so an export from one
// can be imported into another.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/call_probe.h"
#include "history_transfer/services.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "workflows/manager.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

class FakeCapture : public history_transfer::CaptureControl {
 public:
  bool busy() override { return busy_flag; }
  bool service_running() override { return running; }
  void stop_service() override {
    running = false;
    ++stops;
  }
  void restart_service() override {
    running = true;
    ++restarts;
  }

  std::atomic<bool> busy_flag{false};
  std::atomic<bool> running{false};
  std::atomic<int> stops{0};
  std::atomic<int> restarts{0};
};

// Workflow settings with a configuration revision: saved settings are exported; a file's settings
// are adopted only at revision 0.
class FakeWorkflows : public history_transfer::WorkflowSettings {
 public:
  std::optional<std::string> saved_settings() override;
  bool adopt_if_never_saved(std::string_view settings_json) override;
  void save(std::string settings_json);
  std::optional<std::string> settings() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> settings_;
  int revision_ = 0;
};

class Installation {
 public:
  // A store that opened; or, with `store_failure`, one that failed to open at start-up. With
  // `real_workflow_settings` the meeting workflows' own manager stands behind the workflow settings.
  explicit Installation(std::optional<std::string> store_failure = std::nullopt, bool real_workflow_settings = false);
  ~Installation();

  // Calls a command from the main window and waits for its one answer.
  lib::testing::Answer call(const std::string& name);
  // Exports into `path` (the save dialog's answer) and expects success.
  void export_to(const std::filesystem::path& path);

  // Runs SQL on the store's own connection.
  void exec(const std::string& sql);
  std::int64_t query_int(const std::string& sql);
  // Each row of `sql` as its columns quoted and joined by "|".
  std::vector<std::string> rows(const std::string& sql);
  // Every table of the store, row by row, and its schema, to tell whether anything changed.
  std::string database_dump();
  // Every file under the data folder but the database's own, with its size.
  std::vector<std::string> data_files();

  const std::filesystem::path& data_dir() const { return temp_.path(); }

  TempDir temp_;
  FakeShell shell;
  lib::Services app;
  std::shared_ptr<store::StoreHandle> store;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeWorkflows> workflows = std::make_shared<FakeWorkflows>();
  std::shared_ptr<::corvalune::workflows::MeetingWorkflows> meeting_workflows;

 private:
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::CommandHandler handler_;
};

// A command's answer as text that reads well in a failed expectation: "ok <json>", "error <message>", or
// "error <message> (code <code>)" for a failure the page acts on.
inline std::string outcome(const lib::testing::Answer& answer) {
  std::string text = (answer.ok ? "ok " : "error ") + answer.text;
  if (!answer.code.empty()) text += " (code " + answer.code + ")";
  return text;
}
inline std::string ok_reply(const std::string& json) {
  return "ok " + json;
}
// The history commands' failures carry their code as the message too.
inline std::string error_reply(const std::string& code) {
  return "error " + code + " (code " + code + ")";
}

// A finished recording with utterances, labels and research rows, an open one, one without
// utterances, two templates, two research runs, agenda files (some that may not be exported) and a
// voice-profile store.
void seed_history(Installation& installation);

// A plain read-write connection to a history file, for making hostile copies.
store::Connection open_file(const std::filesystem::path& path);

}  // namespace corvalune::testing
