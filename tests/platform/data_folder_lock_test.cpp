// The data-folder lock on a folder that cannot be written: a small disk of its own mounted read-only (the
// test runs as root too, for whom permissions alone would not refuse).

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "platform/data_folder_lock.h"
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

}  // namespace
}  // namespace corvalune::platform
