#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "history/history_fixture.h"
#include "history_transfer/history_export.h"
#include "store/schema.h"
#include "support/store_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> file_rows(const fs::path& file, const std::string& sql) {
  auto db = open_file(file);
  return query_texts(db, sql);
}

TEST(HistoryExport, WritesFinishedRecordingsTemplatesRunsAndSideFiles) {
  Installation home;
  seed_history(home);
  const fs::path target = home.temp_ / "backup.corvalune";
  home.shell.answer_file_dialogs(target);

  EXPECT_EQ(outcome(home.call("export_history")),
            ok_reply(R"({"path":")" + target.string() + R"(","recordings":3,"answers":2})"));

  const auto requests = home.shell.file_dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].default_name, "Corvalune history.corvalune");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Corvalune history");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"corvalune"});

  // Seven manifest rows in their order, every value text.
  EXPECT_EQ(
      file_rows(target, "SELECT key || '=' || typeof(value) FROM export_manifest ORDER BY rowid"),
      (std::vector<std::string>{"format=text", "format_version=text", "schema_version=text",
                                "app_version=text", "platform=text", "created_at=text", "recordings=text"}));
  EXPECT_EQ(file_rows(target,
                      "SELECT value FROM export_manifest WHERE key IN ('format', 'format_version', "
                      "'schema_version', 'app_version', 'platform', 'recordings') ORDER BY rowid"),
            (std::vector<std::string>{"corvalune-history", "1", std::to_string(store::schema::kCurrentVersion), "0.1.4",
                                      "linux", "3"}));

  // The recording still being captured stays out, with its transcript and labels.
  EXPECT_EQ(file_rows(target, "SELECT id FROM sessions ORDER BY id"),
            (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(file_rows(target, "SELECT stable_id FROM utterances ORDER BY stable_id"),
            (std::vector<std::string>{"c1", "c2", "u1", "u2", "u3"}));
  EXPECT_EQ(file_rows(target, "SELECT label FROM session_labels ORDER BY label"),
            (std::vector<std::string>{"Clients", "Team", "roadmap"}));
  EXPECT_EQ(file_rows(target, "SELECT COUNT(*) FROM summary_templates"), std::vector<std::string>{"2"});
  EXPECT_EQ(file_rows(target, "SELECT COUNT(*) FROM research_evidence"), std::vector<std::string>{"3"});

  // Only proper agenda files: no capital, blank, other extension, oversized file or link.
  EXPECT_EQ(file_rows(target,
                      "SELECT kind || ':' || name || ':' || length(content) FROM export_files "
                      "ORDER BY kind, name"),
            (std::vector<std::string>{
                "agenda:empty.md:0", "agenda:weekly-sync.md:24",
                "voice_profiles:speaker-profiles.json:" +
                    std::to_string(fs::file_size(home.data_dir() / "speaker-profiles.json"))}));
  EXPECT_EQ(file_rows(target, "SELECT key || '=' || value FROM export_settings"),
            std::vector<std::string>{R"(workflows.settings={"detect_followups":true,"workflows":[]})"});
  EXPECT_FALSE(fs::exists(target.string() + ".partial"));
}

TEST(HistoryExport, GivesTheChosenPathTheHistoryExtension) {
  struct Case {
    const char* chosen;
    const char* written;
  };
  const Case cases[] = {
      {"backup", "backup.corvalune"},           {"backup.txt", "backup.corvalune"},
      {"Backup.CORVALUNE", "Backup.CORVALUNE"}, {"notes.tar.gz", "notes.tar.corvalune"},
      {".hidden", ".hidden.corvalune"},
  };
  Installation home;
  for (const auto& c : cases) {
    home.shell.answer_file_dialogs(home.temp_ / c.chosen);
    const auto answer = home.call("export_history");
    EXPECT_TRUE(answer.ok) << c.chosen << ": " << answer.text;
    EXPECT_TRUE(fs::exists(home.temp_ / c.written)) << c.chosen;
  }
}

TEST(HistoryExport, CancelledDialogWritesNothing) {
  Installation home;
  const auto before = home.data_files();
  EXPECT_EQ(outcome(home.call("export_history")), ok_reply("null"));
  EXPECT_EQ(home.data_files(), before);
}

TEST(HistoryExport, EmptyHistoryStillWritesAFile) {
  Installation home;
  const fs::path target = home.temp_ / "empty.corvalune";
  home.shell.answer_file_dialogs(target);
  EXPECT_EQ(outcome(home.call("export_history")),
            ok_reply(R"({"path":")" + target.string() + R"(","recordings":0,"answers":0})"));
  EXPECT_EQ(file_rows(target, "SELECT value FROM export_manifest WHERE key = 'recordings'"),
            std::vector<std::string>{"0"});
  // Workflow settings that were never saved are not carried.
  EXPECT_EQ(file_rows(target, "SELECT COUNT(*) FROM export_settings"), std::vector<std::string>{"0"});
}

TEST(HistoryExport, CarriesAVoiceProfileStoreOfUpToSixteenMiB) {
  Installation home;
  const fs::path target = home.temp_ / "profiles.corvalune";
  for (const std::size_t size : {16'777'216u, 16'777'217u}) {
    write_file(home.data_dir() / "speaker-profiles.json", std::string(size, ' '));
    home.shell.answer_file_dialogs(target);
    ASSERT_TRUE(home.call("export_history").ok);
    EXPECT_EQ(file_rows(target, "SELECT COUNT(*) FROM export_files WHERE kind = 'voice_profiles'"),
              std::vector<std::string>{size == 16'777'216u ? "1" : "0"})
        << size;
  }
}

TEST(HistoryExport, StoreThatFailedToOpenIsUnavailableAfterTheDialog) {
  Installation broken("open corvalune.db: disk I/O error");
  broken.shell.answer_file_dialogs(broken.temp_ / "x.corvalune");
  EXPECT_EQ(outcome(broken.call("export_history")), error_reply("history_unavailable"));
  EXPECT_EQ(broken.shell.file_dialog_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(broken.temp_ / "x.corvalune"));
}

// A failed export leaves no partial file, keeps an earlier file at the final path, and leaves the
// store's connection as it was, at every stage: before the database, inside the copy, at the rename.
TEST(HistoryExport, FailureNeverLeavesAPartialOrHalfWrittenFile) {
  Installation home;
  seed_history(home);
  const fs::path target = home.temp_ / "kept.corvalune";
  const fs::path partial = target.string() + ".partial";
  write_file(target, "an earlier history file");
  write_file(partial, "left by an interrupted export");

  // Inside the copy: a table the export copies is missing.
  home.exec("ALTER TABLE research_controller_steps RENAME TO steps_aside");
  home.shell.answer_file_dialogs(target);
  EXPECT_EQ(outcome(home.call("export_history")), error_reply("history_export_failed"));
  EXPECT_EQ(read_file(target), "an earlier history file");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial.string() + "-journal"));
  EXPECT_EQ(home.rows("SELECT name FROM pragma_database_list WHERE name = 'export'"),
            std::vector<std::string>{});

  // Before the database: the folder of the file cannot hold it.
  home.exec("ALTER TABLE steps_aside RENAME TO research_controller_steps");
  write_file(home.temp_ / "plain-file", "");
  home.shell.answer_file_dialogs(home.temp_ / "plain-file" / "x.corvalune");
  EXPECT_EQ(outcome(home.call("export_history")), error_reply("history_export_failed"));

  // At the rename: a folder holds the final name.
  const fs::path folder = home.temp_ / "folder.corvalune";
  fs::create_directory(folder);
  home.shell.answer_file_dialogs(folder);
  EXPECT_EQ(outcome(home.call("export_history")), error_reply("history_export_failed"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder.string() + ".partial"));

  // The store still exports once nothing is in the way.
  home.shell.answer_file_dialogs(target);
  EXPECT_TRUE(home.call("export_history").ok);
  EXPECT_EQ(file_rows(target, "SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"3"});
  EXPECT_FALSE(fs::exists(partial));
}

// An export killed half-way cannot remove its partial file; the next export, of any name, does, and so
// does the next start. A record that names anything but a partial history file removes nothing.
TEST(HistoryExport, AKilledExportsPartialFileGoesAtTheNextExportOrStart) {
  TempDir place;
  const fs::path data = place.path() / "data";
  fs::create_directories(data);
  // Kills an export once its partial file exists: the export waits for the store's connection, which
  // another thread of its process holds. The child runs a program of its own at once, so its threads
  // begin in a process of one thread, not in a fork of this one.
  const auto killed_export = [&](const fs::path& target) {
    const std::string program = CORVALUNE_STALLED_EXPORT_HELPER, data_arg = data.string(),
                      target_arg = target.string();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(data_arg.c_str()),
                          const_cast<char*>(target_arg.c_str()), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    const bool started = eventually([&] { return fs::exists(target.string() + ".partial"); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the export never made its partial file";
  };

  const fs::path first = place.path() / "First.CORVALUNE";
  killed_export(first);
  ASSERT_TRUE(fs::exists(first.string() + ".partial"));
  {
    auto store = open_store(data);
    ASSERT_TRUE(store);
    ASSERT_TRUE(history_transfer::write_history_file(*store, place.path() / "other.corvalune", {}));
  }
  EXPECT_FALSE(fs::exists(first.string() + ".partial"));
  EXPECT_TRUE(fs::exists(place.path() / "other.corvalune"));
  EXPECT_FALSE(fs::exists(data / history_transfer::kPendingExportFile));

  const fs::path second = place.path() / "second.corvalune";
  killed_export(second);
  write_file(second.string() + ".partial-journal", "journal");
  history_transfer::remove_abandoned_export(data);  // what start-up does once the store is open
  EXPECT_FALSE(fs::exists(second.string() + ".partial"));
  EXPECT_FALSE(fs::exists(second.string() + ".partial-journal"));
  EXPECT_FALSE(fs::exists(data / history_transfer::kPendingExportFile));

  write_file(place.path() / "notes.txt", "mine");
  write_file(data / history_transfer::kPendingExportFile, (place.path() / "notes.txt").string() + "\n");
  history_transfer::remove_abandoned_export(data);
  EXPECT_EQ(read_file(place.path() / "notes.txt"), "mine");
}

}  // namespace
}  // namespace corvalune::testing
