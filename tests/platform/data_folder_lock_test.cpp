// The data-folder lock on a folder that cannot be written: a small disk of its own mounted read-only (the
// test runs as root too, for whom permissions alone would not refuse).

#include "platform/data_folder_lock.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pipe_text.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace corvalune::platform {
namespace {

TEST(DataFolderLock, AReadOnlyFolderIsSaidToBeUnwritableNotToHoldSomethingInTheLocksPlace) {
  testing::TempDir temp;
  const auto folder = temp / "data";
  std::filesystem::create_directories(folder);
  testing::on_a_small_disk(folder, 1, [&](testing::Findings& findings) {
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      findings.fail("the small disk could not be made read-only");
      return;
    }
    auto locked = DataFolderLock::acquire(folder);
    if (!locked) return findings.fail("an error: " + locked.error().text());
    const auto* unavailable = std::get_if<DataFolderLock::Unavailable>(&*locked);
    if (!unavailable) return findings.fail("the lock was not refused");
    const std::string expected = "[corvalune] the data folder " + folder.string() +
                                 " cannot be written (Read-only file system), so its lock corvalune.lock cannot be "
                                 "made; make the folder writable for this user, then start Corvalune again.";
    if (data_folder_lock_unavailable_text(*unavailable) != expected)
      findings.fail("said: " + data_folder_lock_unavailable_text(*unavailable));
  });
}

// A folder this user may not look into says so, not that a lock file in it should be removed. The lock is
// taken by a child that runs as another user, for whom the root-owned folder is closed.
TEST(DataFolderLock, AFolderThisUserCannotOpenIsSaidToBeClosedNotToHoldALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a child as another user";
  testing::TempDir temp;
  const auto folder = temp / "data";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto locked = DataFolderLock::acquire(folder);
    std::string said = "no refusal";
    if (!locked) {
      said = "an error: " + locked.error().text();
    } else if (const auto* unavailable = std::get_if<DataFolderLock::Unavailable>(&*locked)) {
      said = data_folder_lock_unavailable_text(*unavailable);
    }
    const bool written = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  testing::PipeText read;
  read.drain(out[0]);
  const std::string said = read.text;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said,
            "[corvalune] the data folder " + folder.string() +
                " cannot be opened (Permission denied); give this user access to the folder, then start "
                "Corvalune again.");
}

}  // namespace
}  // namespace corvalune::platform
