#pragma once
// What follows the interface language as the application gathers it when asked (the main window's title,
// the tray and the items that carry their own labels): what the application shares with the interface
// language's component, which builds its own view from it.

#include <functional>
#include <utility>

#include "ui_language/ui_language.h"

namespace corvalune::ui_language {

class SurfacesSource {
 public:
  explicit SurfacesSource(std::function<Surfaces()> gather) : gather_(std::move(gather)) {}
  Surfaces operator()() const { return gather_(); }

 private:
  std::function<Surfaces()> gather_;
};

}  // namespace corvalune::ui_language
