#pragma once
// How a module describes its part in the application's life without knowing the application: its name,
// the shared services it takes, provides and tells (as types), what it creates before the shell exists,
// its start-up steps and what exit does to it, each a function of the module's own services struct.
// Assembly registers the description with one line, which binds it to the module's services inside the
// application's; the order in which components start and stop is derived there: each starts after the
// module that provides every type it takes and after every other module that takes a type it tells.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/data_folder.h"
#include "base/result.h"
#include "base/service_registry.h"

namespace corvalune::base {

// A short list kept inside a constant (a component's types, its steps): no allocation, so a table of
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
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<T, Capacity> items_{};
  std::size_t size_ = 0;
};

// The shared services a component takes from the registry or provides to it, as types:
//   .takes = base::takes<shell::ShellRef, calendar::Lifecycle>, .provides = base::provides<RunServices>
// A type another module provides orders this one after it; one nobody provides is refused before
// anything starts, naming the module and the type.
using ServiceTypes = FixedList<ServiceType, 16>;
template <class... Ts>
inline constexpr ServiceTypes takes{service_type<Ts>()...};
template <class... Ts>
inline constexpr ServiceTypes provides{service_type<Ts>()...};

// A module's components as its build line declares them (generated into <module>/module_graph.h). A
// component takes its name through it, so a name that is not the module's does not compile.
struct ModuleGraph {
  std::string_view module;
  FixedList<std::string_view, 8> provides = {};

  static constexpr bool listed(const auto& names, std::string_view name) {
    for (std::string_view listed_name : names) {
      if (listed_name == name) return true;
    }
    return false;
  }
  // A component of this module: its name as the module's line provides it.
  consteval std::string_view name(std::string_view component) const {
    if (!listed(provides, component))
      throw "the module's line in src/CMakeLists.txt does not provide this component";
    return component;
  }
};

// What every start-up step is handed besides its module's view: the steps share nothing else, each takes
// what it reads as a type (the data folder among them).
struct StartContext {};

template <class ModuleServices>
struct ModuleStep {
  // As the start-up trace records it.
  std::string_view name;
  // An error ends start-up and runs the exit pass.
  Result<void> (*run)(ModuleServices&, const StartContext&) = nullptr;
};

// What a component leaves out (a null hook) does nothing and is not traced.
template <class ModuleServices>
struct ModuleComponent {
  std::string_view name;
  // What it takes from the shared services and what it shares there (base::takes, base::provides).
  ServiceTypes takes = {};
  // Slots of assembly's that it only keeps a reference to, to be read by others once a module fills them
  // (the store's, the language model bridge's): unlike what it takes, they order nothing.
  ServiceTypes holds = {};
  ServiceTypes provides = {};
  // Types it takes whose takers it calls while it runs, each having joined as its view was built (the
  // followers of a recording, the hooks they fill): it starts after every other component that takes one,
  // so at exit it stops before them.
  ServiceTypes tells = {};
  // Builds what the module owns before the shell exists; an error ends the program after the exit pass.
  Result<void> (*create)(ModuleServices&) = nullptr;
  // Its start-up steps, run one after the other.
  FixedList<ModuleStep<ModuleServices>, 4> steps = {};
  // Exit, first pass: takes no new work.
  void (*quiesce)(ModuleServices&) = nullptr;
  // Exit, second pass: stopped, its threads joined.
  void (*stop)(ModuleServices&) = nullptr;
  // After the shell's loop has returned and before the shell is destroyed.
  void (*join)(ModuleServices&) = nullptr;
};

}  // namespace corvalune::base
