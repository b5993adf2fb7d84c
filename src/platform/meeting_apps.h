#pragma once
// What the native meeting probe reads from the system: the running processes (from /proc) and the
// top-level windows of the X display with the process that owns each (_NET_WM_PID), their titles and
// WM_CLASS. Nothing here knows which programs are meeting apps.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/environment_fwd.h"

namespace corvalune::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string executable;  // the resolved /proc/<pid>/exe, or empty when it cannot be read
  std::string name;        // /proc/<pid>/comm
};

struct TopLevelWindow {
  std::uint32_t pid = 0;  // 0 when the window does not say
  std::string title;
  std::string class_instance;
  std::string class_name;
};

// Every readable process, in ascending process id order.
std::vector<ProcessInfo> list_processes();

// The top-level windows of the display `display` names (DISPLAY), in stacking order; none when it is unset
// or no display answers.
std::optional<std::vector<TopLevelWindow>> list_top_level_windows(const base::Variable& display);

}  // namespace corvalune::platform
