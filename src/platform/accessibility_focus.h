#pragma once
// What has the keyboard focus, as the desktop's accessibility bus (AT-SPI2) tells it: the focused element
// of the active window, and whether it is a password field. Asked over a private D-Bus connection of its
// own with bounded calls, so it is safe from any thread of a busy process and never waits on a program
// that does not answer longer than the budget. The accessibility service is never started for it: when
// it does not run, no program publishes its fields anyway.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/environment_fwd.h"

namespace corvalune::platform {

enum class AccessibleFocus : std::uint8_t {
  password_field,  // the focused element is a password text field
  other,           // the focused element is anything else
  not_found,       // the bus answered, and no active window has a focused element it publishes
  unknown,         // the bus answered, but not in time to tell what has the focus or what it is
  no_bus,          // no accessibility bus answered
};

struct FocusLimits {
  std::size_t max_elements = 4096;              // read below the active windows
  std::chrono::milliseconds budget{600};        // the whole query
  std::chrono::milliseconds call_timeout{200};  // one call to a program
};

AccessibleFocus read_accessible_focus(const base::Environment& environment, const FocusLimits& limits = {});

}  // namespace corvalune::platform
