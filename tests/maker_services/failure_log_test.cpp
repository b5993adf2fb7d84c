// The local failure log: records with their fixed keys, the size limit, rotation, a refused symbolic
// link, and files only the user can read.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "app_config/version.h"
#include "base/clock.h"
#include "local_failure_log/local_failure_log.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

// An event whose record line (without its line end) is exactly `size` bytes.
nlohmann::ordered_json event_of_record_size(std::size_t size) {
  nlohmann::ordered_json event{{"error", ""}};
  const std::size_t empty = local_failure_log::record_line(event).size();
  event["error"] = std::string(size - empty, 'e');
  return event;
}

TEST(FailureLog, RecordsLimitsRotationAndPermissions) {
  TempDir data;
  base::ManualClock clock{1'780'000'000'123};
  base::ScopedClockOverride over{clock};
  const auto folder = data / "diagnostics";
  const auto latest = folder / "failures-latest.ndjson";

  ASSERT_TRUE(local_failure_log::append_to(data.path(), {{"requestId", "r1"}, {"error", "timed out"}}));
  EXPECT_EQ(read_file(latest), "{\"appVersion\":\"" + app_config::version_text() +
                              "\",\"event\":{\"requestId\":\"r1\",\"error\":\"timed out\"},\"schema\":1,"
                              "\"timestampUnixMs\":1780000000123}\n");
  struct stat info {};
  ASSERT_EQ(::stat(latest.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // 262143 bytes is written; 262144 is refused.
  EXPECT_EQ(local_failure_log::append_to(data.path(), event_of_record_size(262144)).error().text(),
            "diagnostic record exceeds limit");
  std::filesystem::remove(latest);
  ASSERT_TRUE(local_failure_log::append_to(data.path(), event_of_record_size(262143)));
  EXPECT_EQ(std::filesystem::file_size(latest), 262144u);

  // A record that would carry the file over the limit moves it to the previous file.
  std::filesystem::remove(latest);
  ASSERT_TRUE(local_failure_log::append_to(data.path(), event_of_record_size(262144 - 100 - 1)));
  std::ofstream(folder / "failures-previous.ndjson") << "old\n";
  const auto small = event_of_record_size(199);
  ASSERT_TRUE(local_failure_log::append_to(data.path(), small));
  EXPECT_EQ(std::filesystem::file_size(folder / "failures-previous.ndjson"), 262144u - 100);
  EXPECT_EQ(read_file(latest), local_failure_log::record_line(small) + "\n");

  // A symbolic link in place of the log is refused and its target left alone.
  std::filesystem::remove(latest);
  std::ofstream(data / "target") << "keep";
  std::filesystem::create_symlink(data / "target", latest);
  EXPECT_EQ(local_failure_log::append_to(data.path(), {{"x", 1}}).error().text(),
            "diagnostic target is not a regular file");
  EXPECT_EQ(read_file(data / "target"), "keep");
}

}  // namespace
}  // namespace corvalune::testing
