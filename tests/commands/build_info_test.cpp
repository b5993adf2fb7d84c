/*
 * Checks the JSON answered by `build_info_of` and `build_info`: the version, then the program
 * file's modification time as local time. The file cases write their own program file in a
 * temporary folder and set its time to a known second; where an exact text is expected, the time
 * zone is pinned too, so the machine's zone does not matter. The last case asks about the running
 * program, whose file time is not known in advance, and checks only the shape of that time.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_config/version.h"
#include "base/json.h"
#include "lib/inline_commands.h"
#include "support/temp_dir.h"

namespace corvalune::lib {
namespace {

// Sets the process time zone for one test and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Without a value when TZ was not set before; the destructor then removes the variable.
  std::optional<std::string> previous_;
};

// Writes a fresh file at `path` (replacing any) and gives it the modification time `seconds`.
bool write_file_with_mtime(const std::filesystem::path& path, std::time_t seconds) {
  std::filesystem::remove(path);
  // The stream is a temporary, closed at the end of this statement. A write flushed after
  // `utimensat` would move the modification time again.
  std::ofstream(path) << "program";
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // False when the time cannot be set, which one test uses to skip itself.
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// `ordered_json` keeps the order of the text; plain `nlohmann::json` sorts its keys and would put
// `builtAt` first whatever was answered.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(BuildInfo, VersionThenLocalBuildTimeOfTheProgramFile) {
  // POSIX zone strings count hours west of UTC, hence the minus for a zone to the east.
  const ScopedTimeZone zone("XST-5:30");  // 5 h 30 min east of UTC
  corvalune::testing::TempDir dir;
  const auto program = dir / "corvalune";

  ASSERT_TRUE(write_file_with_mtime(program, 1772354100));  // 2026-03-01 08:35 UTC
  const auto first = build_info_of(program);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto answer = base::json::parse_ordered(first->json);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(keys_in_order(*answer), (std::vector<std::string>{"version", "builtAt"}));
  EXPECT_EQ((*answer)["version"], app_config::version_text());
  // 08:35 plus 5:30 is 14:05 on the same day.
  EXPECT_EQ((*answer)["builtAt"], "2026-03-01 14:05");

  // The file replaced: the new time shows.
  ASSERT_TRUE(write_file_with_mtime(program, 1798747200));  // 2026-12-31 20:00 UTC
  const auto second = build_info_of(program);
  ASSERT_TRUE(second.has_value()) << second.error();
  // 20:00 plus 5:30 passes midnight at the year's end, so day, month and year all change with the
  // zone.
  EXPECT_EQ((*base::json::parse_ordered(second->json))["builtAt"], "2027-01-01 01:30");
}

TEST(BuildInfo, UnreadableTimesAreReported) {
  corvalune::testing::TempDir dir;
  const auto missing = build_info_of(dir / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "read the Corvalune build time: No such file or directory");

  const auto program = dir / "old";
  // One day before the epoch, 1969-12-31 00:00 UTC: the file exists and has a time, yet the answer
  // must be an error, not a date.
  if (!write_file_with_mtime(program, -86400)) GTEST_SKIP() << "this file system keeps no times before 1970";
  const auto before_epoch = build_info_of(program);
  ASSERT_FALSE(before_epoch.has_value());
  EXPECT_TRUE(before_epoch.error().text().starts_with("read the Corvalune build time: ")) << before_epoch.error();
}

TEST(BuildInfo, RunningProgramAnswersTheVersionText) {
  // The version number is written out here, so it has to change together with the program's.
  // `regex_match` covers the whole text, so nothing may follow the 12 hex digits.
  EXPECT_TRUE(std::regex_match(app_config::version_text(), std::regex(R"(0\.1\.4\+[0-9a-f]{12})")))
      << app_config::version_text();
  const auto answer = build_info();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto object = base::json::parse_ordered(answer->json);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(keys_in_order(*object), (std::vector<std::string>{"version", "builtAt"}));
  EXPECT_EQ((*object)["version"], app_config::version_text());
  EXPECT_TRUE(std::regex_match((*object)["builtAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})")));
}

}  // namespace
}  // namespace corvalune::lib
