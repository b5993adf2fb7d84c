// Who reads a device: a process holds it open when one of the links under /proc/<pid>/fd leads to it.
// The links are followed with stat, so a device reached through another name (a udev symlink) still
// counts, and the comparison is by device and inode, not by path text.

#include <cctype>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "devices.h"

namespace corvalune::camera {
namespace {

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::size_t count_device_readers(const std::filesystem::path& proc_root, const std::filesystem::path& device,
                                 long self, unsigned uid) {
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0) return 0;
  std::size_t readers = 0;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator(proc_root, error)) {
    const std::string name = process.path().filename().string();
    if (!all_digits(name) || std::stol(name) == self) continue;
    struct stat owner {};
    if (::stat(process.path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    std::error_code unreadable;
    for (const auto& descriptor : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      struct stat opened {};
      if (::stat(descriptor.path().c_str(), &opened) == 0 && opened.st_dev == target.st_dev &&
          opened.st_ino == target.st_ino) {
        ++readers;
        break;
      }
    }
  }
  return readers;
}

}  // namespace corvalune::camera
