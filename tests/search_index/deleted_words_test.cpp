// A deleted recording's words in the bytes of the data folder: the store's database, the search index's,
// their logs and journals. After the deletion and the index's removal of the recording, no file holds any
// of them, while the recordings kept are still found by both indexes.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/index/worker.h"
#include "search_index/index_fixture.h"
#include "store/recording_edits.h"
#include "support/files.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

// Words only the deleted recordings hold (titles among them), as the indexes store them: lower case.
const std::vector<std::string> kDeletedWords = {"marchpane", "quokkaplanning", "zanzibarwalk",
                                                "tangerinequorum"};

// "file: word" for each file under `folder` that holds one of the words, in any case.
std::vector<std::string> files_holding(const fs::path& folder, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    std::string bytes = read_file(entry.path());
    std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& word : words) {
      if (bytes.find(word) != std::string::npos)
        found.push_back(fs::relative(entry.path(), folder).string() + ": " + word);
    }
  }
  return found;
}

bool any_in(const std::vector<std::string>& found, std::string_view file) {
  return std::any_of(found.begin(), found.end(),
                     [&](const std::string& entry) { return entry.starts_with(file); });
}

Result<std::string> keep_bookkeeping(std::string_view stored, std::int64_t) {
  return std::string(stored);
}

std::size_t lexical_hits(search::index::SearchWorker* worker, const std::string& text) {
  auto hits = search::index::ask<search::index::HitsReply>(
      worker, [&](search::index::ReplySender<search::index::HitsReply> reply) {
        return search::index::SearchWorkerMessage(search::index::HybridSearch{std::move(reply), text, 10});
      });
  EXPECT_TRUE(hits) << hits.error();
  if (!hits) return 0;
  return static_cast<std::size_t>(
      std::count_if(hits->begin(), hits->end(), [](const search::index::SearchHit& hit) {
        return hit.kind == search::index::SearchHit::Kind::lexical;
      }));
}

class DeletedWords : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ =
        fixture_.add_recording("Marchpane offsite", {"The quokkaplanning walk", "A zanzibarwalk at noon"});
    second_ = fixture_.add_recording("Weekly", {"Notes of the tangerinequorum"});
    fixture_.add_recording("Ledger", {"The ledgerkeeping stays with us"});
    fixture_.start_worker();
    // Both databases hold the words at first, so a scan that finds none later means they went.
    const auto found = files_holding(fixture_.data_dir(), kDeletedWords);
    ASSERT_TRUE(any_in(found, "corvalune.db")) << fmt::format("{}", fmt::join(found, "\n"));
    ASSERT_TRUE(any_in(found, "search-index/index.sqlite")) << fmt::format("{}", fmt::join(found, "\n"));
  }

  // Two deletions in a row, then the index's removal of both.
  void delete_both() {
    ASSERT_TRUE(store::delete_saved_recording(fixture_.store(), first_, keep_bookkeeping));
    ASSERT_TRUE(store::delete_saved_recording(fixture_.store(), second_, keep_bookkeeping));
    ASSERT_TRUE(fixture_.drain());
  }

  IndexFixture fixture_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

TEST_F(DeletedWords, LeaveNoFileOfTheDataFolderOnceTheIndexRemovedThem) {
  delete_both();
  std::vector<std::string> found;
  EXPECT_TRUE(eventually([&] { return (found = files_holding(fixture_.data_dir(), kDeletedWords)).empty(); },
                         std::chrono::seconds(30)))
      << fmt::format("{}", fmt::join(found, "\n"));

  // What was kept is still found, by the search index and by the store's own full-text index.
  EXPECT_EQ(lexical_hits(fixture_.worker(), "ledgerkeeping"), 1u);
  EXPECT_EQ(lexical_hits(fixture_.worker(), "quokkaplanning"), 0u);
  EXPECT_EQ(fixture_.count("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'ledgerkeeping'"),
            1);
  EXPECT_EQ(fixture_.count("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'quokkaplanning'"),
            0);
}

// Quitting right after: the erasures owed are finished before the indexes close.
TEST_F(DeletedWords, LeaveNoFileWhenTheApplicationQuitsRightAfter) {
  delete_both();
  fixture_.close();
  const auto found = files_holding(fixture_.data_dir(), kDeletedWords);
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

}  // namespace
}  // namespace corvalune::testing
