#pragma once
// The objects the application shares with the modules that build their own view of it (the shell's
// reference, the store's slot, …), each found by its C++ type. The application fills it once at
// assembly, then each module shares what it provides while it is built, recorded under the module's name;
// a module asks for the types it takes while it builds its view, and a type nobody provides is an
// assembly fault that names the type, reported before anything starts. Once every view is built the
// registry is frozen: a lookup after that is a fault of assembly too, refused with the type's name.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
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

// A type as a constant: one address per type (the same in every unit that asks) and its name, so a module
// lists what it takes and provides at compile time (base/component.h).
template <class T>
inline constexpr char kServiceTypeTag = 0;

struct ServiceType {
  const void* key = nullptr;
  std::string_view name;
  constexpr bool operator==(const ServiceType& other) const { return key == other.key; }
};

template <class T>
constexpr ServiceType service_type() {
  return ServiceType{&kServiceTypeTag<T>, type_name<T>()};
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
      if (entry.type != service_type<T>()) continue;
      entry.twice = true;
      return;
    }
    entries_.push_back(Entry{service_type<T>(), &service, false, provider_});
  }

  // What `provide` records as the provider until the next call: assembly's own until a module's view
  // shares what it owns.
  void provide_as(std::string_view provider) { provider_ = provider; }
  // Who provided `type` ("assembly" for what assembly shares), or nothing when nobody has.
  std::optional<std::string_view> provider_of(ServiceType type) const {
    for (const Entry& entry : entries_) {
      if (entry.type == type) return entry.provider;
    }
    return std::nullopt;
  }
  // The types `provider` shared, in the order it shared them.
  std::vector<ServiceType> provided_by(std::string_view provider) const {
    std::vector<ServiceType> types;
    for (const Entry& entry : entries_) {
      if (entry.provider == provider) types.push_back(entry.type);
    }
    return types;
  }

  // While `module`'s view is built: a type it asks for that `declared` does not list is refused, so the
  // start order, derived from the declarations, knows every type it takes. Nothing is checked outside a
  // build (`taking_as("", {})`).
  void taking_as(std::string_view module, std::span<const ServiceType> declared) {
    taker_ = module;
    declared_ = declared;
    used_.clear();
  }
  // Whether the module being built asked for `type` since its `taking_as`: a declared type it never asks
  // for orders it for nothing.
  bool used(ServiceType type) const { return std::ranges::find(used_, type) != used_.end(); }

  // Every view is built: from now on nothing is looked up, so a module that takes a service while it runs
  // (rather than while it is built) is refused with the type's name instead of reaching a half-assembled
  // application.
  void freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }

  template <class T>
  Result<T*> find() const {
    if (frozen_)
      return fail(uncoded, 
          std::string("the shared service ")
              .append(type_name<T>())
              .append(" was asked for after start-up began; a module takes its services while it is built"));
    if (!taker_.empty() && std::ranges::find(declared_, service_type<T>()) == declared_.end())
      return fail(uncoded, 
          std::string(taker_).append(" takes ").append(type_name<T>()).append(" without declaring it"));
    if (!taker_.empty()) used_.push_back(service_type<T>());
    for (const Entry& entry : entries_) {
      if (entry.type != service_type<T>()) continue;
      if (entry.twice) return fail(uncoded, std::string("the shared service ").append(type_name<T>()).append(" is provided twice"));
      return static_cast<T*>(entry.object);
    }
    return fail(uncoded, std::string("no shared service ").append(type_name<T>()).append(" is provided"));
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
        missing = result.error().text();
      }
    };
    std::apply([&](auto&... slots) { (look(slots), ...); }, found);
    if (missing) return fail(uncoded, std::move(*missing));
    return std::apply([](Ts*... each) { return std::tuple<Ts&...>(*each...); }, found);
  }

 private:
  struct Entry {
    ServiceType type;
    void* object;
    bool twice;
    std::string_view provider;
  };
  std::vector<Entry> entries_;
  std::string_view provider_ = "assembly";
  std::string_view taker_;
  std::span<const ServiceType> declared_;
  mutable std::vector<ServiceType> used_;
  bool frozen_ = false;
};

}  // namespace corvalune::base
