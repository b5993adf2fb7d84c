// Replacing a file through a temporary one beside it: the target holds the old or the new content, a
// failure at any step leaves the old file whole and no temporary file behind, and the failure names its step.

#include "base/atomic_file.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/failure_text.h"

namespace corvalune {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvalune-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = dir_ / "settings.json";
    std::ofstream(target_) << "old content";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string target_text() const {
    std::ifstream in(target_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    return found;
  }

  fs::path dir_;
  fs::path target_;
};

// Runs `write` with the process's file size limit at four bytes (SIGXFSZ ignored, so the write fails with
// EFBIG instead of ending the process), then puts the limit and the signal back.
template <class F>
auto with_file_size_limit(F&& write) {
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small = before;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  return result;
}

TEST_F(AtomicFile, ReplacesTheContentWithTheModeAsked) {
  ASSERT_EQ(base::write_file_atomically(target_, "new content", 0600), ok());
  EXPECT_EQ(target_text(), "new content");
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  // Through a named temporary file, which is gone afterwards.
  ASSERT_TRUE(base::replace_file_through(dir_ / "settings.json.partial", target_, "newer"));
  EXPECT_EQ(target_text(), "newer");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldFileWhole) {
  const std::string longer = "content longer than the limit";
  const auto plain = with_file_size_limit([&] { return base::write_file_atomically(target_, longer); });
  EXPECT_EQ(testing::failure_text(plain), "File too large");
  EXPECT_EQ(target_text(), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  const auto named = with_file_size_limit(
      [&] { return base::replace_file_through(dir_ / "settings.json.partial", target_, longer); });
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), Error(base::ReplaceStep::write, "File too large"));
  EXPECT_EQ(target_text(), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, EachFailureNamesItsStep) {
  // No folder for the temporary file: nothing is made and the target stays.
  const auto unmade = base::replace_file_through(dir_ / "missing" / "settings.partial", target_, "new");
  ASSERT_FALSE(unmade);
  EXPECT_TRUE(unmade.error().is(base::ReplaceStep::create));
  EXPECT_EQ(target_text(), "old content");

  // A folder in the target's place cannot be renamed over: the temporary file is removed.
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  const auto refused = base::replace_file_through(dir_ / "folder.partial", folder, "new");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ReplaceStep::rename));
  EXPECT_FALSE(fs::exists(dir_ / "folder.partial"));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// Content in pieces: nothing reaches the target until the commit, and a replacement that is dropped, fails
// a write or cannot be renamed leaves the old file whole and no temporary file behind.
TEST_F(AtomicFile, AStreamedReplacementReachesTheTargetOnlyAtItsCommit) {
  const fs::path partial = dir_ / "settings.json.partial";
  {
    auto replacement = base::FileReplacement::begin(partial, target_, 0600);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(replacement->write("new "));
    ASSERT_TRUE(replacement->write(""));
    ASSERT_TRUE(replacement->write("content"));
    EXPECT_EQ(target_text(), "old content");
    base::FileReplacement moved = std::move(*replacement);  // the moved-from one removes nothing
    ASSERT_TRUE(moved.commit());
    EXPECT_FALSE(moved.write("late"));
  }
  EXPECT_EQ(target_text(), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  {
    auto dropped = base::FileReplacement::begin(partial, target_);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never committed"));
    EXPECT_TRUE(fs::exists(partial));
  }
  EXPECT_EQ(target_text(), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  auto limited = base::FileReplacement::begin(partial, target_);
  ASSERT_TRUE(limited);
  const auto wrote = with_file_size_limit([&] { return limited->write("longer than the limit"); });
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), Error(base::ReplaceStep::write, "File too large"));
  EXPECT_FALSE(limited->commit());
  EXPECT_EQ(target_text(), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  auto over_folder = base::FileReplacement::begin(dir_ / "folder.partial", folder);
  ASSERT_TRUE(over_folder);
  ASSERT_TRUE(over_folder->write("new"));
  const auto refused = over_folder->commit();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ReplaceStep::rename));
  EXPECT_FALSE(fs::exists(dir_ / "folder.partial"));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));

  const auto unmade = base::FileReplacement::begin(dir_ / "missing" / "settings.partial", target_);
  ASSERT_FALSE(unmade);
  EXPECT_TRUE(unmade.error().is(base::ReplaceStep::create));
}

}  // namespace
}  // namespace corvalune
