#pragma once
// The test program's own environment as "NAME=value" entries: the base a test gives the application as
// what its child processes inherit (so they keep PATH, the sanitizer options and the session), before it
// adds the variables that steer a stand-in.

#include <string>
#include <vector>

extern char** environ;

namespace corvalune::testing {

inline std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace corvalune::testing
