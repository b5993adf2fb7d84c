#pragma once
// How a module describes its part in the application's life without knowing the application: its name,
// the components it needs (by name), its start-up step and what exit does to it, each a function of the
// module's own services struct. Assembly registers the description with one line, which binds it to
// the module's services inside the application's.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/result.h"

namespace corvalune::base {

// A short list kept inside a constant (a component's needs, its steps): no allocation, so a table of
// components is built at compile time.
template <class T, std::size_t Capacity>
class FixedList {
 public:
  constexpr FixedList() = default;
  constexpr FixedList(std::initializer_list<T> items) {
    for (const T& item : items) {
      if (size_ == Capacity) throw "the list holds more than its capacity";  // refused at compile time
      items_[size_++] = item;
    }
  }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<T, Capacity> items_{};
  std::size_t size_ = 0;
};

using ComponentNames = FixedList<std::string_view, 16>;

// What a component leaves out does nothing.
template <class ModuleServices>
Result<void> start_nothing(ModuleServices&) {
  return ok();
}
template <class ModuleServices>
void do_nothing(ModuleServices&) {}

template <class ModuleServices>
struct ModuleComponent {
  std::string_view name;
  ComponentNames needs = {};
  // The start-up step's name, as the start-up trace records it; none: no step.
  std::string_view start_step = {};
  Result<void> (*start)(ModuleServices&) = start_nothing<ModuleServices>;
  // Exit, first pass: takes no new work.
  void (*quiesce)(ModuleServices&) = do_nothing<ModuleServices>;
  // Exit, second pass: stopped, its threads joined.
  void (*stop)(ModuleServices&) = do_nothing<ModuleServices>;
};

}  // namespace corvalune::base
