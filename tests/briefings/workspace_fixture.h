/*
 * Fills one set of services with the shell, the environment, the data folder and the store,
 * installs both modules on a dispatcher and puts that in the services last. A test then sends a
 * command by name with JSON arguments and gets its answer back. Files and rows can be prepared or
 * checked directly, since the helpers use the same folder and store as the commands.
 */
#pragma once
// The agenda and meeting workspace commands behind the real command guard and dispatcher, with a fake
// shell for the file dialogs and a store in a temporary data folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agenda/component.h"
#include "base/environment.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "meeting_workspace/component.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// Members are destroyed in reverse order, so temp_ comes first to outlive what uses its folder.
// handler_ is made from app_ and has to stay below it.
class WorkspaceCommands : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    app_.shell.set(&shell_);
    app_.environment.set("CORVALUNE_DATA_DIR", temp_.path().string());
    app_.data_folder.path = temp_.path();
    app_.environment.set("CORVALUNE_MODEL_DIR", (temp_.path() / "cache").string());
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    // A failed assertion here ends SetUp and skips the test body. TearDown still runs, which works
    // because runtime_ already exists by then.
    ASSERT_TRUE(store_);
    app_.store.set(store_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::ModuleLine<agenda::kModule>::install(*dispatcher, app_));
    ASSERT_TRUE(lib::ModuleLine<meeting_workspace::kModule>::install(*dispatcher, app_));
    app_.dispatcher = dispatcher;
  }
  // The runtime is stopped while the store, the services and the folder still exist.
  void TearDown() override { runtime_->shutdown(); }

  lib::testing::Answer call(const std::string& name, const Json& args) {
    return lib::testing::one_answer(handler_, name, "main", args.dump());
  }
  // A failed command is reported with its name and text and gives a null value, so an error
  // message is not parsed as JSON.
  Json ok_json(const std::string& name, const Json& args) {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  std::filesystem::path agenda_file(const std::string& key) {
    return temp_.path() / "agendas" / agenda::file_name(key);
  }
  // Binary mode keeps line endings as given. The stream is a temporary that closes at the end of
  // the statement, so the text is written before the caller goes on.
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text.
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A saved recording, linked to the calendar meeting `key` when given.
  std::int64_t linked_recording(const std::optional<std::string>& key, const std::optional<std::string>& invitation) {
    auto db = store_->connection();
    auto insert = (*db)->prepare(
        "INSERT INTO sessions(started_at, ended_at, title, summary, calendar_key, calendar_title, calendar_agenda) "
        "VALUES(1700000000, 1700003600, 'Sync', 'Summary', ?1, 'Sync', ?2)");
    EXPECT_TRUE(insert && insert->bind_all(key, invitation) && insert->execute());
    // SQLite keeps the last row id for each connection, so it has to be read from the one that
    // made the insert.
    return (*db)->last_insert_rowid();
  }

  TempDir temp_;
  FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

}  // namespace corvalune::testing
