#pragma once
// Whether the desktop's accessibility bus answers, asked before a toolkit publishes its windows there.

#include <chrono>

#include "base/environment_fwd.h"

namespace corvalune::platform {

// True when the accessibility bus (AT-SPI2) of this session can be reached within `wait`; GTK's bridge
// to it only warns on the terminal ("Couldn't connect to accessibility bus") where none answers, and
// publishes nothing.
bool accessibility_bus_answers(const base::Environment& environment, std::chrono::milliseconds wait);

}  // namespace corvalune::platform
