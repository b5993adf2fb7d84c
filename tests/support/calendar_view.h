#pragma once
// The calendar's view of a test's services, built as start-up builds it: after the briefings' view,
// whose follower the calendar fills in. Null, with the test failed, when a shared service is missing.

#include <gtest/gtest.h>

#include "calendar/component.h"
#include "lib/component.h"
#include "lib/services.h"
#include "meeting_continuity/component.h"

namespace corvalune::testing {

inline calendar::Lifecycle* calendar_view(lib::Services& services) {
  if (auto briefings = lib::ModuleLine<meeting_continuity::kModule>::view(services); !briefings) {
    ADD_FAILURE() << briefings.error();
    return nullptr;
  }
  auto view = lib::ModuleLine<calendar::kModule>::view(services);
  if (!view) {
    ADD_FAILURE() << view.error();
    return nullptr;
  }
  return *view;
}

}  // namespace corvalune::testing
