#pragma once
// The accessibility trees of running programs, read over the desktop's accessibility bus (AT-SPI2): for
// each application whose process id is asked for, its top-level windows and the elements below them,
// breadth first and bounded, with each element's role, identifier, title, description and two states.
//
// The read runs in a forked child that sends its result back over a pipe: the accessibility library
// aborts the process when its bus cannot be reached and blocks in calls to a program that does not
// answer, and neither may reach the caller. The caller waits at most `budget`; what arrived by then is
// kept. Without a session bus (or an accessibility bus address in the environment) nothing is tried, so
// no bus daemon is ever started on the caller's behalf.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/environment_fwd.h"

namespace corvalune::platform {

// One element. Roles use the names the meeting probe compares: "AXButton" for push and toggle buttons,
// "AXMenuButton" for a push button that opens a menu, "AXWindow" for frames, windows and dialogs, and the
// accessibility role name otherwise ("label", "panel"…). A text that is empty, longer than 8,191 bytes or
// not UTF-8 is absent. `enabled` is the ENABLED or SENSITIVE state; `hidden` is the absence of VISIBLE
// (an element the program itself hides), not of SHOWING, which also drops every control of a minimised or
// covered meeting window.
struct AccessibleElement {
  std::optional<std::string> role;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<bool> hidden;
  std::vector<AccessibleElement> children;
  bool operator==(const AccessibleElement&) const = default;
};

struct AccessibleApplication {
  std::uint32_t pid = 0;
  // The application's top-level children (its windows, depth 0).
  std::vector<AccessibleElement> windows;
};

struct AccessibilityLimits {
  std::size_t max_elements = 2048;              // per application, windows included
  std::size_t max_children = 2048;              // read from any one element
  std::size_t max_depth = 14;                   // below a window
  std::chrono::milliseconds budget{1200};       // the whole read, child start to last byte
  std::chrono::milliseconds call_timeout{200};  // one call to an application
};

// The trees of the applications on the accessibility bus whose process id is in `pids`, in the order the
// desktop lists them. Empty when `pids` is empty or no accessibility bus answers. For a process that runs
// no other threads while it is called (the probe): the child it forks goes on using the C libraries.
// The bus is AT_SPI_BUS_ADDRESS, else the one the session bus of `environment` reports
// (DBUS_SESSION_BUS_ADDRESS, else the "bus" socket in XDG_RUNTIME_DIR).
std::vector<AccessibleApplication> read_accessible_applications(const base::Environment& environment,
                                                                const std::set<std::uint32_t>& pids,
                                                                const AccessibilityLimits& limits = {});

}  // namespace corvalune::platform
