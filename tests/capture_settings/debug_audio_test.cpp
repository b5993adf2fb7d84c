// The troubleshooting audio retention sweep on a real folder, with the process clock held still so ages
// are exact to the second.

#include "recording_privacy/debug_audio.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::recording_privacy::debug_audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNowMillis = 1'700'000'000'000;
constexpr std::int64_t kDay = 86400;

class RetentionSweep : public ::testing::Test {
 protected:
  // Gives `path` (not what it may point to) a modification time `seconds_ago` (+ `extra_nanos`) before now.
  static void set_age(const fs::path& path, std::int64_t seconds_ago, long extra_nanos = 0) {
    timespec times[2];
    times[0] = timespec{kNowMillis / 1000 - seconds_ago, extra_nanos};
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  fs::path file(const fs::path& path, std::int64_t seconds_ago, long extra_nanos = 0) {
    std::ofstream(path) << "RIFF";
    set_age(path, seconds_ago, extra_nanos);
    return path;
  }

  static fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions(); }

  testing::TempDir temp_;
  fs::path folder_ = temp_ / "data" / std::string(kFolderName);
  base::ManualClock clock_{kNowMillis};
  base::ScopedClockOverride use_clock_{clock_};
};

TEST_F(RetentionSweep, DeletesOnlyRegularWavFilesADayOld) {
  ASSERT_TRUE(sweep_once(folder_));  // creates the folder with its parents
  const fs::path outside = temp_ / "outside.wav";
  file(outside, 2 * kDay);

  struct Entry {
    const char* name;
    bool deleted;
  };
  const std::vector<Entry> entries = {
      {"call.WAV", true},    {"exact.wav", true},      {"a..wav", true},     {"young.wav", false},
      {"almost.wav", false}, {"call.wav.part", false}, {"notes.txt", false}, {".wav", false},
      {"take.wave", false},  {"old.wav", false},       {"link.wav", false},  {"future.wav", false},
  };
  file(folder_ / "call.WAV", 25 * 3600);
  file(folder_ / "exact.wav", kDay);
  file(folder_ / "a..wav", kDay);
  file(folder_ / "young.wav", kDay - 1);
  file(folder_ / "almost.wav", kDay, 500'000'000);  // 86399.5 s old: not a whole day yet
  file(folder_ / "call.wav.part", 2 * kDay);
  file(folder_ / "notes.txt", 2 * kDay);
  file(folder_ / ".wav", 2 * kDay);
  file(folder_ / "take.wave", 2 * kDay);
  fs::create_directory(folder_ / "old.wav");
  set_age(folder_ / "old.wav", 2 * kDay);
  fs::create_symlink(outside, folder_ / "link.wav");
  set_age(folder_ / "link.wav", 2 * kDay);
  file(folder_ / "future.wav", -100);

  ASSERT_TRUE(sweep_once(folder_));
  for (const auto& entry : entries) {
    const bool present = fs::symlink_status(folder_ / entry.name).type() != fs::file_type::not_found;
    EXPECT_EQ(present, !entry.deleted) << entry.name;
  }
  EXPECT_TRUE(fs::exists(outside));

  // A file dated in the future goes only a whole day after that date.
  clock_.advance(std::chrono::seconds(100 + kDay - 1));
  ASSERT_TRUE(sweep_once(folder_));
  EXPECT_TRUE(fs::exists(folder_ / "future.wav"));
  clock_.advance(1s);
  ASSERT_TRUE(sweep_once(folder_));
  EXPECT_FALSE(fs::exists(folder_ / "future.wav"));
}

TEST_F(RetentionSweep, RestrictsTheFolderToItsOwnerOnEveryPass) {
  ASSERT_TRUE(sweep_once(folder_));
  EXPECT_EQ(mode(folder_), fs::perms::owner_all);
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  ASSERT_TRUE(sweep_once(folder_));
  EXPECT_EQ(mode(folder_), fs::perms::owner_all);
}

TEST_F(RetentionSweep, SymlinkedFolderIsNotFollowed) {
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  file(elsewhere / "keep.wav", 2 * kDay);
  fs::create_directories(folder_.parent_path());
  fs::create_symlink(elsewhere, folder_);

  auto pass = sweep_once(folder_);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().text().find(folder_.string()), std::string::npos) << pass.error();
  EXPECT_TRUE(fs::exists(elsewhere / "keep.wav"));
  EXPECT_EQ(mode(elsewhere), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(RetentionSweep, FileInTheWayIsReportedOnceAPassAndLeftAlone) {
  fs::create_directories(folder_.parent_path());
  std::ofstream(folder_) << "not a folder";

  // One pass of the loop, then its stop: exactly one line.
  std::stop_source stop;
  stop.request_stop();
  ::testing::internal::CaptureStderr();
  retention_sweep(folder_, stop.get_token());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "[corvalune] debug-audio retention sweep failed: " + sweep_once(folder_).error().text() + "\n");
  EXPECT_NE(printed.find(folder_.string()), std::string::npos) << printed;
  EXPECT_TRUE(fs::is_regular_file(folder_));
}

// Each pass after the first comes when the process clock reaches the end of the pause, and not before.
TEST_F(RetentionSweep, KeepsSweepingUntilStopped) {
  std::jthread sweep([this](std::stop_token stop) {
    retention_sweep(folder_, stop, SweepTiming{kRetention, 1h});
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::is_directory(folder_); }));
  const fs::path first = file(folder_ / "first.wav", kDay);
  EXPECT_TRUE(testing::eventually([&] {
    clock_.advance(1h);
    return !fs::exists(first);
  }));
  const fs::path second = file(folder_ / "second.wav", kDay);
  EXPECT_TRUE(testing::eventually([&] {
    clock_.advance(1h);
    return !fs::exists(second);
  }));
  sweep.request_stop();
}

// The owned sweep: its first pass runs at once, stop() cuts an hour's pause short, and nothing is swept
// after it returns.
TEST_F(RetentionSweep, OwnedSweepStopsWithinItsPause) {
  fs::create_directories(folder_);
  const fs::path before = file(folder_ / "before.wav", kDay);
  auto sweeper = start_retention_sweep(folder_, SweepTiming{kRetention, 1h});
  ASSERT_NE(sweeper, nullptr);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(before); }));
  sweeper->stop();
  const fs::path after = file(folder_ / "after.wav", kDay);
  sweeper->stop();  // idempotent
  sweeper.reset();
  EXPECT_TRUE(fs::exists(after));
}

}  // namespace
}  // namespace corvalune::recording_privacy::debug_audio
