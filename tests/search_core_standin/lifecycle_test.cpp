// Opening, publishing, resetting and reopening an index folder.

#include <fstream>
#include <iterator>
#include <optional>

#include <sqlite3.h>

#include "search_core_standin/fixture.h"

namespace corvalune::testing {
namespace {

// A missing file reads as an empty string, so a comparison with the expected content fails instead
// of throwing. Binary mode keeps line ends as they are, which matters for the identity file.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next open. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(SearchCoreStandIn, ReportsItsInterfaceVersionAndDimension) {
  EXPECT_EQ(lib_.api_version(), 14);
  EXPECT_EQ(lib_.embedding_dimension(), 768u);
  lib_.embed_texts();  // exported for the binding; does nothing
}

// Follows the whole cycle: a new folder counts as fresh, sync stores chunks, mark_ready publishes
// by writing the identity file, and the next open keeps the content because that file matches.
TEST_F(SearchCoreStandIn, KeepsAPublishedIndexAcrossReopening) {
  bool fresh = false;
  auto* index = open(&fresh);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(std::filesystem::exists(folder() / "identity"));  // created, not yet published
  ASSERT_EQ(lib_.sync(index, "7", {chunk("v1:7:a", "The budget review is on Friday.", "Planning")}), 0)
      << lib_.error();
  ASSERT_EQ(lib_.mark_ready(index), 0) << lib_.error();
  // No line feed follows the descriptor; the next test treats an added one as a mismatch.
  EXPECT_EQ(read(folder() / "identity"), "ready\n" + std::string(kDescriptor));
  EXPECT_FALSE(std::filesystem::exists(folder() / "identity.tmp"));
  // The fixture's close also takes the handle off its list, otherwise TearDown would close it a
  // second time.
  close(index);

  index = open(&fresh);
  ASSERT_NE(index, nullptr);
  // `fresh` is still true from the first open, so this passes only if the second open really
  // reported false.
  EXPECT_FALSE(fresh);
  EXPECT_EQ(lib_.document_count(index), 1u);
  EXPECT_EQ(ids(lib_.run_query(index, "budget")), std::vector<std::string>{"v1:7:a"});
}

// Anything but exactly "ready", a line feed and the descriptor resets the index at open.
TEST_F(SearchCoreStandIn, ResetsAnIndexWhoseIdentityDiffers) {
  const std::string ready = "ready\n" + std::string(kDescriptor);
  const struct {
    const char* name;
    std::optional<std::string> identity;  // nothing: the file is removed
  } kCases[] = {
      {"removed", std::nullopt},
      {"trailing line feed", ready + "\n"},
      {"other descriptor", "ready\ncorvalune-hybrid-v3;test=two"},
      {"carriage return", "ready\r\n" + std::string(kDescriptor)},
      {"not ready", std::string(kDescriptor)},
  };
  // The rows share one folder. Each publishes a valid index first, so the changed identity is the
  // only reason for the reset that follows.
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    auto* index = open();
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(lib_.sync(index, "1", {chunk("c1", "hello there")}), 0) << lib_.error();
    ASSERT_EQ(lib_.mark_ready(index), 0) << lib_.error();
    // The identity is compared at open, so the file is changed only between closing and opening
    // again.
    close(index);
    if (item.identity) {
      write(folder() / "identity", *item.identity);
    } else {
      std::filesystem::remove(folder() / "identity");
    }

    bool fresh = false;
    index = open(&fresh);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(lib_.document_count(index), 0u);
    // The count and the search are checked separately, since chunk rows and searchable terms could
    // be cleared independently.
    EXPECT_TRUE(lib_.run_query(index, "hello").empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "identity"));  // unpublished until mark_ready
    close(index);
  }
}

// A published index written before the vectors moved out of the chunk rows: its identity still matches,
// but its tables cannot take a chunk of today's layout, so it starts over for the recordings to come again.
TEST_F(SearchCoreStandIn, ResetsAPublishedIndexOfAnEarlierLayout) {
  // SQLite creates a missing database file but not its folder.
  std::filesystem::create_directories(folder());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder() / "index.sqlite").c_str(), &db), SQLITE_OK);
  // Builds the earlier tables by hand with one row in each. The blob of 3072 bytes has the size of
  // 768 four-byte floats, and NOT NULL on `vector` refuses a chunk row that comes without one.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE chunks(id INTEGER PRIMARY KEY, chunk_id TEXT NOT NULL UNIQUE, "
                         "recording TEXT NOT NULL, vector BLOB NOT NULL);"
                         "CREATE VIRTUAL TABLE chunk_terms USING fts5(body, speakers, title, participants, "
                         "tokenize = \"ascii tokenchars '_'\");"
                         "INSERT INTO chunks VALUES (1, 'old', '1', zeroblob(3072));"
                         "INSERT INTO chunk_terms(rowid, body, speakers, title, participants) "
                         "VALUES (1, 'hello', '', '', '');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the library opens the same file, so this connection cannot hold a lock on it.
  sqlite3_close(db);
  // This is exactly what a published index holds, which leaves the table layout as the only reason
  // to reset.
  write(folder() / "identity", "ready\n" + std::string(kDescriptor));

  bool fresh = false;
  auto* index = open(&fresh);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(lib_.document_count(index), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "identity"));
  // Shows that the tables were really rebuilt and not just emptied, since the new chunk has to be
  // stored and then found.
  ASSERT_EQ(lib_.sync(index, "1", {chunk("c1", "hello there")}), 0) << lib_.error();
  EXPECT_EQ(ids(lib_.run_query(index, "hello")), std::vector<std::string>{"c1"});
  ASSERT_EQ(lib_.mark_ready(index), 0) << lib_.error();
  close(index);

  index = open(&fresh);  // today's layout is kept
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(ids(lib_.run_query(index, "hello")), std::vector<std::string>{"c1"});
}

// Here the file on disk is untouched and the caller's descriptor changes, the reverse of the
// edited identity files above.
TEST_F(SearchCoreStandIn, OpeningWithAnotherDescriptorStartsOver) {
  auto* index = open();
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(lib_.sync(index, "1", {chunk("c1", "hello there")}), 0) << lib_.error();
  ASSERT_EQ(lib_.mark_ready(index), 0);
  close(index);

  bool fresh = false;
  index = open(&fresh, "corvalune-hybrid-v3;test=two");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(lib_.document_count(index), 0u);
  ASSERT_EQ(lib_.mark_ready(index), 0);
  // Publishing writes the descriptor given at this open, not the one the folder was first created
  // with.
  EXPECT_EQ(read(folder() / "identity"), "ready\ncorvalune-hybrid-v3;test=two");
}

TEST_F(SearchCoreStandIn, OpenFailsWithAReasonAndLeavesNothingOpen) {
  // One plain file serves two rows: as a model folder that is no folder, and as a parent under
  // which no index folder can be created.
  write(dir_ / "not-a-folder", "x");
  const std::string tokenizer = (model_dir() / "tokenizer.model").string();
  const std::string index_dir = folder().string();
  const std::string model = model_dir().string();
  const struct {
    const char* name;
    std::string index_dir;
    std::string model_dir;
    std::string tokenizer;
    const char* error;
  } kCases[] = {
      {"no model folder", index_dir, (dir_ / "missing").string(), tokenizer,
       "search model folder is missing"},
      {"model folder is a file", index_dir, (dir_ / "not-a-folder").string(), tokenizer,
       "search model folder is missing"},
      {"no tokenizer", index_dir, model, (dir_ / "missing.model").string(), "tokenizer file is missing"},
      {"empty index path", "", model, tokenizer, "index folder path is empty"},
      {"index path not UTF-8", (dir_ / "bad\xff").string(), model, tokenizer, "not valid UTF-8"},
      {"index folder under a file", (dir_ / "not-a-folder" / "index").string(), model, tokenizer,
       "create the index folder"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    std::int32_t fresh = 0;
    // Calls the entry directly because open_index derives the tokenizer path from the model
    // folder, while these rows vary the two separately. The fixture's open() would also count the
    // expected null as a failure.
    auto* index = lib_.open(item.index_dir.data(), item.index_dir.size(), kDescriptor.data(),
                            kDescriptor.size(), item.model_dir.data(), item.model_dir.size(),
                            item.tokenizer.data(), item.tokenizer.size(), &fresh);
    EXPECT_EQ(index, nullptr);
    EXPECT_NE(lib_.error().find(item.error), std::string::npos) << lib_.error();
  }
  // A refused path must not leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad\xff"));
}

}  // namespace
}  // namespace corvalune::testing
