#pragma once
// Discover's view of a test's services, built as start-up builds it: after the integrations', the
// briefings' and the calendar's views, whose discussion runner and calendar slot it takes. A missing shared service throws,
// which fails the test that asked with the service's name.

#include <stdexcept>

#include "discover/component.h"
#include "integrations/component.h"
#include "lib/component.h"
#include "lib/services.h"
#include "support/calendar_view.h"

namespace corvalune::testing {

inline discover::Lifecycle& discover_view(lib::Services& services) {
  if (auto integrations = lib::ModuleLine<integrations::kModule>::view(services); !integrations)
    throw std::runtime_error(integrations.error().text());
  if (auto briefings = lib::ModuleLine<meeting_continuity::kModule>::view(services); !briefings)
    throw std::runtime_error(briefings.error().text());
  if (auto calendar = lib::ModuleLine<calendar::kModule>::view(services); !calendar)
    throw std::runtime_error(calendar.error().text());
  auto view = lib::ModuleLine<discover::kModule>::view(services);
  if (!view) throw std::runtime_error(view.error().text());
  return **view;
}

}  // namespace corvalune::testing
