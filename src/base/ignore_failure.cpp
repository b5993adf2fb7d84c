/*
 * Logs a dropped failure to stderr once per source file and line, keeping the places already
 * logged in one process-wide set.
 */
#include "base/ignore_failure.h"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.h"
#include "base/ignored_failure_places.h"

namespace corvalune::base::detail {

namespace {

using Places = std::set<std::pair<std::string, unsigned>>;

// Built on first use, so it is ready even during static initialisation.
Guarded<Places>& logged_places() {
  static Guarded<Places> logged;
  return logged;
}

}  // namespace

void forget_ignored_failure_places() {
  logged_places().with_locked([](Places& places) { places.clear(); });
}

void note_ignored_failure(const std::source_location& where, const char* why) {
  // Test and insert are one locked step, so two threads at one place cannot both log.
  const bool first = logged_places().with_locked(
      [&](Places& places) { return places.emplace(where.file_name(), where.line()).second; });
  if (!first) return;
  // Shown from the source folder on ("src/calendar/manager.cpp"), wherever the tree was built.
  std::string_view file = where.file_name();
  // The last "/src/" counts: "/a/src/b/src/c.cpp" gives "src/c.cpp"; a path without it stays
  // whole.
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  std::fprintf(stderr, "[corvalune] ignored a failure at %.*s:%u: %s\n", static_cast<int>(file.size()),
               file.data(), where.line(), why);
}

}  // namespace corvalune::base::detail
