// The real corvalune binary in the web shell, started on a data folder whose database is newer than
// this build: start-up stops behind the gate, the failure dialog reaches the main window's page, every
// command is refused, and closing the dialog ends the process with status 1, the database untouched.
// A second start on a usable data folder shows the model folder migration running between the checks.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/web_access.h"
#include "support/files.h"
#include "support/web_client.h"
#include "startup/child_process.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kBlocked = "Corvalune startup is blocked by a database error.";

void write_in_folder(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// One running corvalune in the web shell, reached through its address line.
class Corvalune {
 public:
  Corvalune(const fs::path& root, const std::vector<std::string>& extra_environment) {
    const char* build = std::getenv("CORVALUNE_TEST_BINARY_DIR");
    if (!build) {
      ADD_FAILURE() << "CORVALUNE_TEST_BINARY_DIR is not set (run through ctest)";
      return;
    }
    const fs::path binary = fs::path(build) / "corvalune";
    if (!fs::exists(binary)) {
      ADD_FAILURE() << "missing " << binary << ": build the corvalune target first";
      return;
    }
    for (const char* folder : {"home", "runtime", "config", "cache", "share"})
      fs::create_directories(root / folder);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "CORVALUNE_SHELL=web",
        "CORVALUNE_DATA_DIR=" + (root / "data").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_DATA_HOME=" + (root / "share").string(),
    };
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(inherited))
        environment.push_back(fmt::format("{}={}", inherited, value));
    }
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    process_ = ChildProcess::start({binary.string()}, environment);
    if (!process_) {
      ADD_FAILURE() << "could not start " << binary;
      return;
    }
    const auto line =
        process_->wait_for_line([](std::string_view text) { return text.starts_with("Corvalune UI: "); });
    static const std::regex address(R"(Corvalune UI: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::smatch match;
    if (!line || !std::regex_match(*line, match, address)) {
      ADD_FAILURE() << "no address line; standard error:\n" << process_->error_output();
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    token_ = match[2];
  }

  bool started() const { return port_ != 0; }
  ChildProcess& process() { return *process_; }

  // A token-protected endpoint of the shell, parsed.
  json get(const std::string& path) {
    auto reply = http_request(port_, "GET", path + "?token=" + token_);
    EXPECT_EQ(reply.status, 200) << path;
    return json::parse(reply.body, nullptr, false);
  }
  int post(const std::string& path, const json& body) {
    return http_request(port_, "POST", path + "?token=" + token_, {{"Content-Type", "application/json"}},
                        body.dump())
        .status;
  }

  // The pending dialogs, once there is one.
  json wait_for_dialogs() {
    json dialogs = json::array();
    eventually([&] { return !(dialogs = get("/shell/dialogs")).empty(); }, 60s);
    return dialogs;
  }

  // Signs in like a browser and opens the main window's bridge.
  std::unique_ptr<BridgeClient> open_main_bridge() {
    auto signed_in = http_request(port_, "GET", "/?token=" + token_);
    EXPECT_EQ(signed_in.status, 303);
    const std::string page = signed_in.header("location");
    const std::string bridge = page.substr(0, page.rfind('/')) + "/bridge";
    const std::string cookie = fmt::format("{}={}", shell::web::token_cookie_name(port_), token_);
    auto client = BridgeClient::connect(port_, bridge,
                                        {{"Cookie", cookie}, {"Origin", shell::web::shell_origin(port_)}});
    if (!client) {
      ADD_FAILURE() << "bridge refused with " << client.error();
      return nullptr;
    }
    return std::move(*client);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Calls commands over the bridge; returns each call's answer frame by id, and every other frame seen.
std::map<int, json> call_all(BridgeClient& bridge, const std::vector<std::string>& commands,
                             std::vector<json>& others) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    bridge.send(json{{"id", i + 1}, {"cmd", commands[i]}, {"args", json::object()}}.dump());
  }
  std::map<int, json> answers;
  while (answers.size() < commands.size()) {
    auto frame = bridge.receive(30s);
    if (!frame) break;
    json parsed = json::parse(*frame, nullptr, false);
    if (parsed.contains("id") && parsed.contains("ok")) {
      answers[parsed["id"].get<int>()] = parsed;
    } else {
      others.push_back(parsed);
    }
  }
  return answers;
}

class BlockedStartupTest : public ::testing::Test {
 protected:
  // A database at schema version 54, one above what this build knows.
  void SetUp() override {
    fs::create_directories(data_);
    auto db = store::Connection::open(database_.string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->execute_batch("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('kept');"
                          "PRAGMA user_version = 54;"));
  }

  TempDir temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path database_ = data_ / "corvalune.db";
};

TEST_F(BlockedStartupTest, NewerDatabaseStopsStartUpUntilTheDialogIsClosed) {
  const std::string original = read_file(database_);
  // A model left in the old cache layout: the migration comes only after the first check passes.
  const fs::path old_model = temp_ / "cache/qwen3-speech/mendoliss_ReDimNet2-B6-CoreML/w.bin";
  write_in_folder(old_model, "weights");

  Corvalune app(temp_.path(), {"LANG=C.UTF-8"});
  ASSERT_TRUE(app.started());

  // The failure dialog, as the shell lists it and as the main window's page receives it.
  const json dialogs = app.wait_for_dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << dialogs.dump();
  const json& dialog = dialogs[0];
  EXPECT_EQ(dialog["kind"], "message");
  EXPECT_EQ(dialog["level"], "error");
  EXPECT_EQ(dialog["button"], "Quit");
  EXPECT_EQ(dialog["title"], "Database version mismatch");
  const std::string message = dialog["message"].get<std::string>();
  EXPECT_TRUE(
      message.starts_with("Database schema: 54. This app uses schema 53 and can upgrade versions 2 through "
                          "53. Install a compatible Corvalune version. The database has not been changed.\n\n"
                          "Corvalune 0.1.4+"))
      << message;
  EXPECT_TRUE(message.ends_with(" \u00b7 storage schema_newer_than_app \u00b7 schema 54 \u2192 53"))
      << message;

  // Every window is hidden, and every command is refused, quit_app among them.
  for (const auto& window : app.get("/shell/windows"))
    EXPECT_FALSE(window["visible"].get<bool>()) << window.dump();
  auto bridge = app.open_main_bridge();
  ASSERT_TRUE(bridge);
  std::vector<json> others;
  const auto answers = call_all(*bridge, {"quit_app", "build_info"}, others);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [id, answer] : answers) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"], kBlocked) << answer.dump();
  }
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others[0]["dialog"], dialog);
  EXPECT_TRUE(app.process().running());

  // One line on standard error; closing the dialog ends the process with status 1.
  EXPECT_EQ(app.post("/shell/dialogs/answer", {{"id", dialog["id"]}, {"path", nullptr}}), 200);
  EXPECT_EQ(app.process().wait_exit(), 1);
  EXPECT_NE(app.process().error_output().find("[corvalune] startup stopped: open " + database_.string() +
                                              ": unsupported transcript database schema 54; expected 53\n"),
            std::string::npos)
      << app.process().error_output();

  // Nothing was written: the database is the same to the byte, nothing joined it, the old model stayed.
  EXPECT_EQ(read_file(database_), original);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename().string());
  // Only the empty lock file that keeps a second process off the folder joined the database.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvalune.db", "corvalune.lock"}));
  EXPECT_EQ(read_file(data_ / "corvalune.lock"), "");
  EXPECT_EQ(read_file(old_model), "weights");
}

TEST_F(BlockedStartupTest, TheDialogFollowsTheSystemLanguage) {
  Corvalune app(temp_.path(), {"LANGUAGE=zh_CN:en", "LANG=en_US.UTF-8"});
  ASSERT_TRUE(app.started());
  const json dialog = app.wait_for_dialogs()[0];
  EXPECT_EQ(dialog["title"], "数据库版本不匹配");
  EXPECT_EQ(dialog["button"], "退出");
  EXPECT_TRUE(dialog["message"].get<std::string>().starts_with("数据库架构版本：54。")) << dialog.dump();
  EXPECT_EQ(app.post("/shell/dialogs/answer", {{"id", dialog["id"]}, {"path", nullptr}}), 200);
  EXPECT_EQ(app.process().wait_exit(), 1);
}

TEST(StartupMigration, RunsOnAUsableDataFolder) {
  TempDir temp;
  const fs::path old_model = temp / "cache/qwen3-speech/mendoliss_ReDimNet2-B6-CoreML/w.bin";
  write_in_folder(old_model, "weights");

  Corvalune app(temp.path(), {"LANG=C.UTF-8"});
  ASSERT_TRUE(app.started());
  // Once commands are answered, start-up has passed the storage phase.
  auto bridge = app.open_main_bridge();
  ASSERT_TRUE(bridge);
  std::vector<json> others;
  auto answers = call_all(*bridge, {"build_info"}, others);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();

  EXPECT_EQ(read_file(temp / "data/models/ReDimNet2-B6-CoreML/w.bin"), "weights");
  EXPECT_FALSE(fs::exists(temp / "cache/qwen3-speech"));
  EXPECT_NE(read_file(temp / "data/diagnostics/data-migration-latest.log").find("moved "), std::string::npos);
  EXPECT_NE(app.process().error_output().find("[corvalune] data migration: 1 moved, 0 preserved under "
                                              "migration-backup, 0 older model copies removed, 0 failed\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(temp / "data/corvalune.db"));

  answers = call_all(*bridge, {"quit_app"}, others);
  EXPECT_EQ(app.process().wait_exit(), 0) << app.process().error_output();
}

}  // namespace
}  // namespace corvalune::testing
