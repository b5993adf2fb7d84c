// A deleted meeting's words leave every file of the data folder: both full-text indexes, the log and the
// backups written before an upgrade; and a process that ends (as a kill -9 ends it) after a deletion
// answered and before the store's eraser took them out: the next start erases them.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/recording_edits.h"
#include "store/schema.h"
#include "store/store_handle.h"
#include "support/files.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

namespace fs = std::filesystem;

// Whether the database file or its log holds `word`, in any case.
bool database_holds(const fs::path& data, const std::string& word) {
  std::string bytes;
  for (const char* name : {"corvalune.db", "corvalune.db-wal"}) {
    if (fs::exists(data / name)) bytes += testing::read_file(data / name);
  }
  std::transform(bytes.begin(), bytes.end(), bytes.begin(), [](unsigned char c) { return std::tolower(c); });
  return bytes.find(word) != std::string::npos;
}

// The files anywhere in the data folder that hold `word`, in any case, by their path in it.
std::vector<std::string> files_holding(const fs::path& data, const std::string& word) {
  std::vector<std::string> holding;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = testing::read_file(entry.path());
    std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (bytes.find(word) != std::string::npos) holding.push_back(fs::relative(entry.path(), data).string());
  }
  std::sort(holding.begin(), holding.end());
  return holding;
}

Result<std::string> keep_bookkeeping(std::string_view stored, std::int64_t) {
  return std::string(stored);
}

TEST(WordErasure, ADeletedMeetingLeavesNoWordInAnyFileOfTheDataFolder) {
  testing::TempDir temp;
  const fs::path data = temp.path();
  {
    auto store = testing::open_store(data);
    testing::execute_sql(
        *store,
        "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1, 2, 'Gone'), (2, 1, 2, 'Kept');"
        "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES "
        "(1, 1, 0, 'a', 'system', 0, 1, 1, 'The quokkaplanning walk'), "
        "(2, 2, 0, 'b', 'system', 0, 1, 1, 'The ledgerkeeping stays');"
        // What was remembered of each: the first fact's value is said nowhere else.
        "INSERT INTO memory_claims(id, fingerprint, learned_revision, payload, subject, property, value, "
        "status, "
        "timeframe, source_text) VALUES "
        "(1, 'f1', 0, '{}', 'Team', 'plans', 'vireoharbor outing', 'current', '', 'The quokkaplanning "
        "walk'), "
        "(2, 'f2', 0, '{}', 'Team', 'keeps', 'ledgerkeeping', 'current', '', 'The ledgerkeeping stays');"
        "INSERT INTO memory_sources(claim_id, position, session_id, utterance_id) VALUES (1, 0, 1, 1), (2, "
        "0, 2, 2);");
  }
  {
    // One version back: the next open upgrades the store and writes a backup of it first.
    auto db = testing::open_plain(data / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(fmt::format("PRAGMA user_version = {}", schema::kCurrentVersion - 1)));
  }
  auto store = testing::open_store(data);
  const std::string backup = fmt::format("corvalune.db.v{}.backup", schema::kCurrentVersion - 1);
  ASSERT_TRUE(fs::exists(data / backup));
  for (const std::string word : {"quokkaplanning", "vireoharbor"}) {
    const auto before = files_holding(data, word);
    ASSERT_NE(std::find(before.begin(), before.end(), backup), before.end()) << word;
  }

  ASSERT_TRUE(delete_saved_recording(*store, 1, keep_bookkeeping));
  store->wait_for_erased_words();
  for (const std::string word : {"quokkaplanning", "vireoharbor"})
    EXPECT_EQ(files_holding(data, word), std::vector<std::string>{}) << word;
  // The other meeting and what was remembered of it are all there.
  EXPECT_EQ(testing::query_int(
                *store, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'ledgerkeeping'"),
            1);
  EXPECT_EQ(
      testing::query_int(
          *store, "SELECT COUNT(*) FROM memory_claim_index WHERE memory_claim_index MATCH 'ledgerkeeping'"),
      1);
  store.reset();
  for (const std::string word : {"quokkaplanning", "vireoharbor"})
    EXPECT_EQ(files_holding(data, word), std::vector<std::string>{}) << word;
}

TEST(WordErasure, ANextStartErasesWhatAnEndedProcessLeft) {
  testing::TempDir temp;
  const fs::path data = temp.path();
  {
    auto store = testing::open_store(data);
    testing::execute_sql(
        *store,
        "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1, 2, 'Gone'), (2, 1, 2, 'Kept');"
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES "
        "(1, 0, 'a', 'system', 0, 1, 1, 'The quokkaplanning walk'), "
        "(2, 0, 'b', 'system', 0, 1, 1, 'The ledgerkeeping stays')");
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = StoreHandle::open(data);
    if (!store) _exit(2);
    const auto keep = [](std::string_view stored, std::int64_t) -> Result<std::string> {
      return std::string(stored);
    };
    if (!delete_saved_recording(**store, 1, keep)) _exit(3);
    // The eraser waits for the gate, which this process holds until it ends without closing anything.
    auto gate = (*store)->write_gate();
    _exit(gate ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(database_holds(data, "quokkaplanning"));

  auto store = testing::open_store(data);
  store->wait_for_erased_words();
  EXPECT_FALSE(database_holds(data, "quokkaplanning"));
  EXPECT_EQ(testing::query_int(
                *store, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'ledgerkeeping'"),
            1);
  EXPECT_EQ(testing::query_int(*store, "SELECT COUNT(*) FROM settings WHERE key = 'store.words_to_erase'"),
            0);
}

}  // namespace
}  // namespace corvalune::store
