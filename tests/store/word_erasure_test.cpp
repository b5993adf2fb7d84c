// A process that ends (as a kill -9 ends it) after a deletion answered and before the store's eraser took
// the deleted meeting's words out of the full-text index: the next start erases them.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/recording_edits.h"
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
