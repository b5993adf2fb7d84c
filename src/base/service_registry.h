#pragma once
// The objects the application shares with the modules that build their own view of it (the shell's
// reference, the store's slot, …), each found by its C++ type. The application fills it once at
// assembly; a module asks for the types it uses while it builds its view, and a type nobody provides is
// an assembly fault that names the type, reported before anything starts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"

namespace corvalune::base {

// The type's name as the compiler spells it ("corvalune::shell::ShellRef").
template <class T>
constexpr std::string_view type_name() {
  constexpr std::string_view function = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t start = function.find(marker) + marker.size();
  constexpr std::size_t end = function.find_first_of(";]", start);
  return function.substr(start, end - start);
}

class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Shares `service` (which outlives the registry's readers) as the one object of type T. Providing a
  // type again keeps the first and makes every later request for it fail: two owners is a fault of
  // assembly, not a choice for the reader.
  template <class T>
  void provide(T& service) {
    for (Entry& entry : entries_) {
      if (entry.key != key<T>()) continue;
      entry.twice = true;
      return;
    }
    entries_.push_back(Entry{key<T>(), &service, false});
  }

  template <class T>
  Result<T*> find() const {
    for (const Entry& entry : entries_) {
      if (entry.key != key<T>()) continue;
      if (entry.twice) return fail(std::string("the shared service ").append(type_name<T>()).append(" is provided twice"));
      return static_cast<T*>(entry.object);
    }
    return fail(std::string("no shared service ").append(type_name<T>()).append(" is provided"));
  }

  // Several at once, for a view that keeps references to them: every one is found before the view is
  // allocated, so a missing one leaves nothing half-built behind (`new View{.a = *TRY(find<A>()), …}` would
  // have allocated the view first and lost it on the early return).
  //   auto [shell, store] = TRY(shared.take<shell::ShellRef, base::Slot<store::StoreHandle>>());
  template <class... Ts>
  Result<std::tuple<Ts&...>> take() const {
    std::tuple<Ts*...> found{};
    std::optional<std::string> missing;
    auto look = [&]<class T>(T*& slot) {
      if (missing) return;
      auto result = find<T>();
      if (result) {
        slot = *result;
      } else {
        missing = std::move(result).error();
      }
    };
    std::apply([&](auto&... slots) { (look(slots), ...); }, found);
    if (missing) return fail(std::move(*missing));
    return std::apply([](Ts*... each) { return std::tuple<Ts&...>(*each...); }, found);
  }

 private:
  // One address per type, the same in every unit that asks.
  template <class T>
  static const void* key() {
    static constexpr char tag = 0;
    return &tag;
  }
  struct Entry {
    const void* key;
    void* object;
    bool twice;
  };
  std::vector<Entry> entries_;
};

}  // namespace corvalune::base
