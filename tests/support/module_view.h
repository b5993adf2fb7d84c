#pragma once
// A module's view inside the test's application, built on first use as start-up would build it (with the
// views of what it takes first); a view that cannot be built fails the test with the reason.

#include <stdexcept>

#include "lib/component.h"
#include "lib/services.h"

namespace corvalune::testing {

template <const auto& module>
typename lib::ModuleLine<module>::View& view_of(lib::Services& app) {
  auto view = lib::ModuleLine<module>::view(app);
  if (!view) throw std::runtime_error(view.error().text());
  return **view;
}

}  // namespace corvalune::testing
