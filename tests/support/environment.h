#pragma once
// The test program's own environment as "NAME=value" entries: the base a test gives the application as
// what its child processes inherit (so they keep PATH, the sanitizer options and the session), before it
// adds the variables that steer a stand-in.

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

extern char** environ;

namespace corvalune::testing {

inline std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The environment for an application a test assembles in its own process: the test program's own, less
// what would point the application at the user's folders, session, language or settings (HOME, XDG_*,
// the display and bus addresses, the locale variables and every CORVALUNE_* variable). The application
// reads its variables from the same entries its children inherit, so a test sets what it means it to see.
inline base::Environment application_environment() {
  std::vector<std::string> entries;
  for (std::string& entry : inherited_environment()) {
    const std::string_view name = base::entry_name(entry);
    const bool kept = !(name == "HOME" || name.starts_with("XDG_") || name == "DISPLAY" ||
                        name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
                        name == "AT_SPI_BUS_ADDRESS" || name == "LANGUAGE" || name == "LANG" ||
                        name.starts_with("LC_") || name.starts_with("CORVALUNE_") || name.starts_with("QWEN3_"));
    if (kept) entries.push_back(std::move(entry));
  }
  return base::Environment(std::move(entries));
}

}  // namespace corvalune::testing
