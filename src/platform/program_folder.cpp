/*
 * Resolves the /proc/self/exe link with the non-throwing overload, so a failed read gives an empty
 * path, not an exception.
 */
#include "platform/program_folder.h"

#include <system_error>

namespace corvalune::platform {

std::filesystem::path program_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace corvalune::platform
