// The identity of a finished index, and the probe with quarantine, against search_probe_helper in the
// probe's place: which exits are trusted, which move the index aside, the names it moves to, and the
// failures that stop the probe itself.

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/environment.h"
#include "search/core/descriptor.h"
#include "search/index/identity.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNowMillis = 1'700'000'000'123;

std::string finished_identity() {
  return "ready\n" + std::string(search::core::index_descriptor());
}

class SearchIndexProbe : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }

  // A finished index with one data file of its own.
  void finish_index(std::string_view identity = finished_identity()) {
    fs::create_directories(index_);
    write_file(index_ / "identity", std::string(identity));
    write_file(index_ / "index.sqlite", "segments");
  }

  // Runs the probe with the helper ending the way `mode` says; stderr is kept in `err_`.
  Result<void> probe(const std::string& mode, std::chrono::milliseconds limit = 30s,
                     fs::path executable = CORVALUNE_PROBE_HELPER) {
    const search::index::ProbeOptions options{
        .executable = std::move(executable),
        .time_limit = limit,
        .inherited = base::child_environment(inherited_, {{"CORVALUNE_PROBE_HELPER_MODE", mode},
                                                          {"CORVALUNE_PROBE_HELPER_RECORD", record_.string()}})};
    ::testing::internal::CaptureStderr();
    auto result = search::index::probe_and_quarantine(data_, options);
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  fs::path quarantine_path(std::string_view suffix = "") const {
    return data_ / fmt::format("search-index.quarantine-{}-{}{}", kNowMillis, ::getpid(), suffix);
  }
  bool index_in_place() const { return read_file(index_ / "index.sqlite") == "segments"; }

  TempDir temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path index_ = data_ / "search-index";
  const fs::path record_ = temp_ / "probe-record";
  // What the probe inherits besides the helper's two variables.
  std::vector<std::string> inherited_ = inherited_environment();
  std::string err_;
  base::ManualClock clock_{kNowMillis};
  base::ScopedClockOverride clock_override_{clock_};
};

TEST_F(SearchIndexProbe, OnlyTheExactIdentityMatches) {
  const std::string finished = finished_identity();
  const struct {
    std::optional<std::string> identity;
    bool matches;
  } cases[] = {
      {std::nullopt, false},
      {finished, true},
      {finished + "\n", false},
      {"ready\r\n" + std::string(search::core::index_descriptor()), false},
      {finished.substr(0, finished.size() - 1), false},
      {"ready\n", false},
      {std::string("ready\n\xff\xfe"), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(index_);
    if (c.identity) finish_index(*c.identity);
    EXPECT_EQ(search::index::identity_matches(index_), c.matches) << c.identity.value_or("<none>");
  }
}

TEST_F(SearchIndexProbe, NothingIsStartedWithoutAFinishedIndex) {
  // No index folder; then an index whose identity has a line feed too many.
  for (const bool make_index : {false, true}) {
    if (make_index) finish_index(finished_identity() + "\n");
    EXPECT_TRUE(probe("exit:3"));
    EXPECT_FALSE(fs::exists(record_)) << "the probe was started";
    EXPECT_EQ(err_, "");
  }
  EXPECT_TRUE(index_in_place());
}

TEST_F(SearchIndexProbe, TrustedExitsKeepTheIndex) {
  finish_index();
  for (const std::string mode : {"exit:0", "exit:78"}) {
    fs::remove(record_);
    EXPECT_TRUE(probe(mode)) << mode;
    // Started with the one flag and nothing connected to it.
    EXPECT_EQ(read_file(record_), "arg --corvalune-search-index-probe\nstdio null\n") << mode;
    EXPECT_TRUE(index_in_place()) << mode;
    EXPECT_EQ(err_, "") << mode;
  }
  EXPECT_FALSE(fs::exists(quarantine_path()));
}

TEST_F(SearchIndexProbe, AProbeThatFailsCrashesOrHangsQuarantinesTheIndex) {
  const struct {
    std::string mode;
    std::chrono::milliseconds limit;
    std::string reason;
  } cases[] = {
      {"exit:3", 30s, "the isolated probe terminated with exit status: 3"},
      {"kill", 30s, "the isolated probe terminated with signal: 9 (SIGKILL)"},
      {"hang", 1s, "the isolated probe exceeded 1 seconds"},
  };
  for (const auto& c : cases) {
    fs::remove_all(quarantine_path());
    finish_index();
    EXPECT_TRUE(probe(c.mode, c.limit)) << c.mode;
    EXPECT_FALSE(fs::exists(index_)) << c.mode;
    EXPECT_EQ(read_file(quarantine_path() / "index.sqlite"), "segments") << c.mode;
    EXPECT_EQ(err_, fmt::format("[corvalune] {}; quarantined the rebuildable transcript search index at {}\n",
                                c.reason, quarantine_path().string()));
    // The child was reaped: no child of this process is left.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.mode;
    EXPECT_EQ(errno, ECHILD) << c.mode;
  }
}

TEST_F(SearchIndexProbe, TakenQuarantineNamesGetASuffix) {
  // An empty folder under the first name is not replaced either.
  fs::create_directories(quarantine_path());
  finish_index();
  EXPECT_TRUE(probe("exit:3"));
  EXPECT_TRUE(fs::is_empty(quarantine_path()));
  EXPECT_EQ(read_file(quarantine_path("-1") / "index.sqlite"), "segments");

  // Every name up to the last suffix taken: the index stays where it is.
  for (int suffix = 1; suffix <= 999; ++suffix)
    fs::create_directories(quarantine_path(fmt::format("-{}", suffix)));
  finish_index();
  const auto crowded = probe("exit:3");
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), "could not allocate a unique search-index quarantine path");
  EXPECT_TRUE(index_in_place());
}

TEST_F(SearchIndexProbe, AProbeThatCannotStartIsAnError) {
  finish_index();
  const auto launched = probe("exit:0", 30s, temp_ / "no-such-program");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(), "the isolated probe could not launch: No such file or directory");
  EXPECT_TRUE(index_in_place());
}

// The application itself as the probe, with the search-core stand-in and its model beside it: an index it
// can open and one it cannot (its database is a folder) both exit trusted and stay in place.
TEST_F(SearchIndexProbe, TheApplicationsOwnProbeIsTrusted) {
  inherited_.push_back("CORVALUNE_DATA_DIR=" + data_.string());
  for (const bool openable : {true, false}) {
    fs::remove_all(index_);
    finish_index();
    fs::remove(index_ / "index.sqlite");
    if (!openable) fs::create_directories(index_ / "index.sqlite");
    EXPECT_TRUE(probe("", 30s, CORVALUNE_APPLICATION_BINARY)) << openable;
    EXPECT_TRUE(fs::is_directory(index_)) << openable;
    EXPECT_FALSE(fs::exists(quarantine_path())) << openable;
    EXPECT_EQ(err_, "") << openable;
  }
}

}  // namespace
}  // namespace corvalune::testing
