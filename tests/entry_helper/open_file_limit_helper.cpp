// Raises the open-file limit as the program entry does and prints the result as "<soft> <hard>"
// ("unlimited" for no limit), so the tests can run it under prlimit with chosen starting limits.

#include <string>

#include <fmt/format.h>
#include <sys/resource.h>

#include "lib/program_entry.h"

namespace {

std::string describe(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

}  // namespace

int main() {
  corvalune::lib::raise_open_file_limit();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  fmt::print("{} {}\n", describe(limit.rlim_cur), describe(limit.rlim_max));
  return 0;
}
