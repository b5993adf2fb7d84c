#pragma once
// An application with the in-memory shell, a real store in a temporary folder, the interface
// language state and the dispatcher with the shell's commands and start at login's, reached through the
// command guard exactly as pages reach it.

#include <memory>
#include <string>

#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/shell_commands.h"
#include "lib/task_runtime.h"
#include "start_at_login/component.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"
#include "support/environment.h"
#include "support/fake_shell.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "ui_language/ui_language.h"

namespace corvalune::testing {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    app_.environment = application_environment();
    app_.environment.set("CORVALUNE_DATA_DIR", temp_.path().string());
    app_.data_folder.path = temp_.path();                       // as start-up resolves it
    app_.environment.set("HF_ENDPOINT", "http://127.0.0.1:9");  // no model download leaves the machine
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::install_shell_commands(*dispatcher, app_));
    ASSERT_TRUE(lib::ModuleLine<start_at_login::kModule>::install(*dispatcher, app_));
    app_.dispatcher = dispatcher;
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    ASSERT_TRUE(store_);
    app_.store.set(store_);
    app_.ui_language.set(language_);
    shell::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(shell_.create_window(main));
  }

  void TearDown() override { runtime_->shutdown(); }

  // Calls a command from a window and waits for its one answer.
  lib::testing::Answer call(const std::string& name, const std::string& args = "{}",
                            const std::string& label = "main") {
    return lib::testing::one_answer(handler_, name, label, args);
  }

  TempDir temp_;
  FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<ui_language::UiLanguageState> language_ =
      std::make_shared<ui_language::UiLanguageState>(ui_language::UiLanguagePreference::system);
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

}  // namespace corvalune::testing
