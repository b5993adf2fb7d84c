// The program entry's own modes: the search-index probe (through the binary and with its steps
// replaced), the application when the probe flag is not alone, and the open-file limit under prlimit.

#include "lib/program_entry.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "entry/entry_support.h"
#include "search/core/descriptor.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

constexpr const char* kProbeFlag = "--corvalune-search-index-probe";
constexpr const char* kProbeFailure = "[corvalune] SearchCore probe could not open the index: ";

ChildEnvironment with_data_dir(const std::filesystem::path& data) {
  ChildEnvironment environment;
  environment.set("CORVALUNE_DATA_DIR", data.string());
  return environment;
}

// The entry reads each variable it honours into its field: the first of repeated entries wins (as getenv
// finds it), a present but empty value stays present, and every entry is kept in order for children.
TEST(ReadEnvironment, FieldsAndEntries) {
  std::string text[] = {"HOME=/home/a",
                        "CORVALUNE_TELEMETRY_BASE_URL=",
                        "HOME=/home/b",
                        "CORVALUNE_DISCOVER_ARM=rrf",
                        "CORVALUNE_WEB_PORT=8123=9",
                        "UNRELATED=1",
                        "NOEQUALS"};
  std::vector<char*> envp;
  for (auto& entry : text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const base::Environment environment = lib::read_environment(envp.data());
  EXPECT_EQ(environment.find("HOME"), "/home/a");
  EXPECT_EQ(environment.find("CORVALUNE_TELEMETRY_BASE_URL"), "");
  EXPECT_FALSE(environment.find("CORVALUNE_RELEASE_BASE_URL"));
  EXPECT_EQ(environment.find("CORVALUNE_DISCOVER_ARM"), "rrf");
  EXPECT_EQ(environment.find("CORVALUNE_WEB_PORT"), "8123=9");
  EXPECT_FALSE(environment.find("PATH"));
  EXPECT_EQ(environment.entries(), std::vector<std::string>(std::begin(text), std::end(text)));
  EXPECT_TRUE(lib::read_environment(nullptr).entries().empty());
}

TEST(SearchIndexProbeMode, NothingToProbeWithoutAFinishedIndex) {
  TempDir dir;
  const auto binary = corvalune_binary().string();
  // No data folder contents at all, then an index folder without its identity file.
  for (const bool make_index_folder : {false, true}) {
    if (make_index_folder) std::filesystem::create_directories(dir / "data" / "search-index");
    const Finished run = run_program({binary, kProbeFlag}, dir.path(), with_data_dir(dir / "data"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(SearchIndexProbeMode, FailuresEndWithStatus78AndOneLine) {
  TempDir dir;
  const auto binary = corvalune_binary().string();
  ChildEnvironment homeless;
  for (const char* name : {"CORVALUNE_DATA_DIR", "XDG_DATA_HOME", "HOME"}) homeless.unset(name);
  const Finished unresolved = run_program({binary, kProbeFlag}, dir.path(), homeless);
  EXPECT_EQ(unresolved.exit_status, 78);
  EXPECT_EQ(unresolved.err, std::string(kProbeFailure) + "resolve the SearchCore probe data directory\n");

  // A finished index that this build cannot open: its database is a folder.
  std::filesystem::create_directories(dir / "data" / "search-index" / "index.sqlite");
  write_file(dir / "data" / "search-index" / "identity",
             "ready\n" + std::string(search::core::index_descriptor()));
  const Finished unopened = run_program({binary, kProbeFlag}, dir.path(), with_data_dir(dir / "data"));
  EXPECT_EQ(unopened.exit_status, 78);
  EXPECT_TRUE(unopened.err.starts_with(kProbeFailure)) << unopened.err;
  EXPECT_TRUE(unopened.err.ends_with("\n"));
  EXPECT_EQ(unopened.err.find('\n'), unopened.err.size() - 1);
}

TEST(SearchIndexProbeMode, OpensTheIndexOnlyWhenItsIdentityMatches) {
  TempDir dir;
  base::Environment environment;
  environment.set("CORVALUNE_DATA_DIR", (dir / "data").string());
  const struct {
    bool identity;
    bool opens;
    int status;
    bool open_called;
  } cases[] = {{false, true, 0, false}, {true, true, 0, true}, {true, false, 78, true}};
  for (const auto& c : cases) {
    bool open_called = false;
    std::filesystem::path seen_index;
    lib::SearchIndexProbeSteps steps{
        .identity_matches = [&](const std::filesystem::path&) { return c.identity; },
        .open_and_close_index = [&](const std::filesystem::path&,
                                    const std::filesystem::path& index) -> Result<void> {
          open_called = true;
          seen_index = index;
          if (!c.opens) return fail(uncoded, "index damaged");
          return ok();
        }};
    EXPECT_EQ(lib::run_search_index_probe(steps, environment), c.status);
    EXPECT_EQ(open_called, c.open_called);
    if (open_called) {
      EXPECT_EQ(seen_index, dir / "data" / "search-index");
    }
  }
}

TEST(ProgramEntry, ProbeFlagWithAnotherArgumentStartsTheApplication) {
  TempDir dir;
  std::filesystem::create_directory(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  ChildEnvironment environment = with_data_dir(dir / "data");
  environment.set("CORVALUNE_SHELL", "web")
      .set("XDG_RUNTIME_DIR", (dir / "run").string())
      .set("XDG_CONFIG_HOME", (dir / "config").string())
      .set("HOME", dir.path().string())
      .set("DISPLAY", "")
      .set("WAYLAND_DISPLAY", "")
      .unset("CORVALUNE_WEB_PORT");
  RunningProgram app({corvalune_binary().string(), kProbeFlag, "extra"}, environment);
  std::optional<std::string> line;
  do {
    line = app.read_line(60);
  } while (line && !line->starts_with("Corvalune UI: "));
  EXPECT_TRUE(line) << "the application did not start";
}

// The open-file limit as the entry raises it, starting from the limits prlimit sets. Linux never allows
// an unlimited hard limit on open files, so a hard limit above 4096 stands in for it.
TEST(OpenFileLimit, RaisedTowardTheHardLimitCappedAt4096AndNeverLowered) {
  if (!program_exists("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  TempDir dir;
  const struct {
    const char* limits;
    const char* expected;
  } cases[] = {
      {"--nofile=256:1024", "1024 1024\n"},
      {"--nofile=256:8192", "4096 8192\n"},
      {"--nofile=10240:10240", "10240 10240\n"},
      {"--nofile=4096:8192", "4096 8192\n"},
  };
  std::string skipped;
  for (const auto& c : cases) {
    const Finished run = run_program({"prlimit", c.limits, CORVALUNE_OPEN_FILE_LIMIT_HELPER}, dir.path());
    if (run.exit_status != 0 && run.out.empty()) {
      // A hard limit above the current one needs privileges this test may not have.
      skipped += std::string(c.limits) + ": " + run.err;
      continue;
    }
    EXPECT_EQ(run.out, c.expected) << c.limits;
    EXPECT_EQ(run.err, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace corvalune::testing
