#pragma once
// The capture settings as the application runs them: states restored from the settings rows of a real
// store in a temporary folder, and their commands reached through the command guard and the dispatcher.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "sidecar/component.h"
#include "sidecar/recording_settings/recording_settings.h"
#include "storage_startup/gate.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "support/module_view.h"
#include "support/settings_commands.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

using lib::testing::Answer;
using lib::testing::rejected;
using lib::testing::resolved;

// One start of the application over `store` (none: no store was registered), with the capture settings
// registered the way start-up registers them.
class CaptureSettingsApp {
 public:
  CaptureSettingsApp(std::shared_ptr<lib::TaskRuntime> runtime, std::shared_ptr<store::StoreHandle> store) {
    auto dispatcher = std::make_shared<lib::Dispatcher>(std::move(runtime));
    EXPECT_TRUE(sidecar::install_recording_settings_commands(
        *dispatcher, view_of<sidecar::kServicesModule>(app_).capture));
    EXPECT_TRUE(install_capture_setting_commands(*dispatcher, app_));
    app_.dispatcher = dispatcher;
    if (store) app_.store.set(std::move(store));
    sidecar::register_recording_settings_states(view_of<sidecar::kServicesModule>(app_).capture);
  }

  // Calls a command from the main window and waits for its one answer.
  Answer call(const std::string& name, const std::string& args = "{}") {
    return lib::testing::one_answer(handler_, name, "main", args);
  }

  lib::Services& app() { return app_; }

 private:
  lib::Services app_;
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

class CaptureSettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    ASSERT_TRUE(store_);
    start();
  }
  void TearDown() override { runtime_->shutdown(); }

  // Starts the application afresh over the same store, as after a restart.
  void start() { app_ = std::make_unique<CaptureSettingsApp>(runtime_, store_); }

  Answer call(const std::string& name, const std::string& args = "{}") { return app_->call(name, args); }

  std::optional<std::string> stored(std::string_view key) {
    auto value = store::load_setting(*store_, key);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::nullopt;
  }

  void store_row(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::save_setting(*store_, key, value));
  }

  // From now on every write of a settings row fails with `message`, as a full disk would.
  void fail_setting_writes(const std::string& message) {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    for (const char* event : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE((*db)->execute_batch(std::string("CREATE TRIGGER settings_refuse_") + event + " BEFORE " +
                                       event + " ON settings BEGIN SELECT RAISE(ABORT, '" + message +
                                       "'); END"));
    }
  }

  // An application whose store failed to open.
  std::unique_ptr<CaptureSettingsApp> start_without_store(const std::string& failure = "disk I/O error") {
    return std::make_unique<CaptureSettingsApp>(
        runtime_, std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(failure)));
  }

  TempDir temp_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(1);
  std::shared_ptr<store::StoreHandle> store_;
  std::unique_ptr<CaptureSettingsApp> app_;
};

}  // namespace corvalune::testing
