#include "base/result.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvalune::base {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace corvalune::base

namespace corvalune::base::detail {

void note_ignored_failure(const std::source_location& where, const char* why) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, unsigned>> logged;
  {
    std::lock_guard lock(mutex);
    if (!logged.emplace(where.file_name(), where.line()).second) return;
  }
  // Shown from the source folder on ("src/calendar/manager.cpp"), wherever the tree was built.
  std::string_view file = where.file_name();
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  std::fprintf(stderr, "[corvalune] ignored a failure at %.*s:%u: %s\n", static_cast<int>(file.size()),
               file.data(), where.line(), why);
}

}  // namespace corvalune::base::detail
