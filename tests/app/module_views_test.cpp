// A module that describes itself builds its view from the application's shared services: once, through
// the real services and the same binding as the registration list; it lives until the services go, after
// its component has stopped, and a shared service nobody provides fails the creation with its type's name.
// What a module provides from its view reaches the modules built after it, and only those.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "store/store_handle.h"

namespace corvalune::testing {
namespace {

std::vector<std::string>& events() {
  static std::vector<std::string> happened;
  return happened;
}

struct ProbeView {
  std::string name;
  base::Slot<store::StoreHandle>& store;
  ~ProbeView() { events().push_back(name + " destroyed"); }
};

template <const char* name>
Result<std::unique_ptr<ProbeView>> build_probe(const base::ServiceRegistry& shared) {
  auto* store = TRY(shared.find<base::Slot<store::StoreHandle>>());
  events().push_back(std::string(name) + " built");
  return std::unique_ptr<ProbeView>(new ProbeView{name, *store});
}

Result<void> start_probe(ProbeView& view, const base::StartContext&) {
  events().push_back(view.name + " started");
  return ok();
}

void stop_probe(ProbeView& view) {
  events().push_back(view.name + " stopped");
}

struct Unprovided {};

// The store is there, the other is not: nothing is allocated before both are found (the leak checker of
// the test build would see a view lost on the early return).
Result<std::unique_ptr<ProbeView>> build_needing_unprovided(const base::ServiceRegistry& shared) {
  auto [store, unprovided] = TRY((shared.take<base::Slot<store::StoreHandle>, Unprovided>()));
  (void)unprovided;
  return std::unique_ptr<ProbeView>(new ProbeView{"missing", store});
}

// A module that owns a counter and shares it, and one that takes it.
struct Counter {
  int value = 0;
};
struct OwnerView {
  Counter counter;
};
struct TakerView {
  Counter& counter;
};

Result<std::unique_ptr<OwnerView>> build_owner(const base::ServiceRegistry&) {
  return std::make_unique<OwnerView>();
}
void provide_counter(base::ServiceRegistry& shared, OwnerView& view) {
  shared.provide(view.counter);
}
Result<std::unique_ptr<TakerView>> build_taker(const base::ServiceRegistry& shared) {
  auto* counter = TRY(shared.find<Counter>());
  return std::unique_ptr<TakerView>(new TakerView{*counter});
}

constexpr command::Module<OwnerView> kOwnerModule{
    .component = {.name = "owner", .provides = base::provides<Counter>},
    .build = build_owner,
    .provide = provide_counter};
constexpr command::Module<TakerView> kTakerModule{
    .component = {.name = "taker", .takes = base::takes<Counter>}, .build = build_taker};
// Takes the counter without saying so: the start order would not place it after the counter's owner.
constexpr command::Module<TakerView> kUndeclaredTakerModule{.component = {.name = "undeclared taker"},
                                                            .build = build_taker};
// Shares the counter without saying so: the start order, derived from the declarations, would not know.
constexpr command::Module<OwnerView> kUndeclaredOwnerModule{
    .component = {.name = "undeclared owner"}, .build = build_owner, .provide = provide_counter};

constexpr char kFirst[] = "first";
constexpr char kSecond[] = "second";
constexpr char kNeverCreated[] = "never created";

constexpr base::ModuleComponent<ProbeView> probe_component(std::string_view name) {
  return {.name = name,
          .takes = base::takes<base::Slot<store::StoreHandle>>,
          .steps = {{"start probe", start_probe}},
          .stop = stop_probe};
}

constexpr command::Module<ProbeView> kFirstModule{.component = probe_component(kFirst), .build = build_probe<kFirst>};
constexpr command::Module<ProbeView> kSecondModule{.component = probe_component(kSecond),
                                                   .build = build_probe<kSecond>};
constexpr command::Module<ProbeView> kNeverCreatedModule{.component = probe_component(kNeverCreated),
                                                         .build = build_probe<kNeverCreated>};
constexpr command::Module<ProbeView> kMissingModule{
    .component = {.name = "missing", .takes = base::takes<base::Slot<store::StoreHandle>, Unprovided>},
    .build = build_needing_unprovided};

TEST(ModuleViews, AViewIsBuiltOnceAndDestroyedWithTheServicesAfterItsComponentStops) {
  events().clear();
  {
    lib::Services app;
    const lib::Component first = lib::ModuleLine<kFirstModule>::component();
    const lib::Component second = lib::ModuleLine<kSecondModule>::component();
    const lib::Component never = lib::ModuleLine<kNeverCreatedModule>::component();
    ASSERT_TRUE(first.create(app));
    ASSERT_TRUE(second.create(app));
    lib::StartContext context;
    ASSERT_TRUE(first.steps[0].run(app, context));
    ASSERT_TRUE(second.steps[0].run(app, context));
    auto* view = lib::module_views(app).find<ProbeView>(&kFirstModule);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(&view->store, &app.store);
    second.stop(app);
    first.stop(app);
    // A component that was never created has nothing to stop: its view is not built for the exit pass.
    never.stop(app);
    EXPECT_EQ(lib::module_views(app).find<ProbeView>(&kNeverCreatedModule), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{"first built", "second built", "first started", "second started",
                                                  "second stopped", "first stopped"}));
    events().clear();
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"second destroyed", "first destroyed"}));
}

TEST(ModuleViews, ASharedServiceNobodyProvidesFailsTheCreationWithItsTypeName) {
  lib::Services app;
  const auto created = lib::ModuleLine<kMissingModule>::component().create(app);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "build the services of missing: no shared service corvalune::testing::{anonymous}::Unprovided is "
            "provided");
  // Nothing is kept for it, so its exit hooks do nothing.
  EXPECT_EQ(lib::module_views(app).find<ProbeView>(&kMissingModule), nullptr);

  // Two owners of one type is a fault of assembly too, named the same way.
  base::ServiceRegistry shared;
  int first = 1;
  int second = 2;
  shared.provide(first);
  EXPECT_EQ(*shared.find<int>().value(), 1);
  shared.provide(second);
  EXPECT_EQ((shared.find<int>().error()).text(), "the shared service int is provided twice");
}

TEST(ModuleViews, WhatAModuleProvidesReachesTheModulesBuiltAfterIt) {
  {
    lib::Services app;
    // Built before its owner, the taker finds nothing: start-up fails naming the type.
    const auto early = lib::ModuleLine<kTakerModule>::component().create(app);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(),
              "build the services of taker: no shared service corvalune::testing::{anonymous}::Counter is "
              "provided");
  }
  lib::Services app;
  ASSERT_TRUE(lib::ModuleLine<kOwnerModule>::component().create(app));
  ASSERT_TRUE(lib::ModuleLine<kTakerModule>::component().create(app));
  auto* owner = lib::module_views(app).find<OwnerView>(&kOwnerModule);
  auto* taker = lib::module_views(app).find<TakerView>(&kTakerModule);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(taker, nullptr);
  EXPECT_EQ(&taker->counter, &owner->counter);
}

// Two views that take each other: only start_order (which refuses the cycle) keeps this from assembly.
struct Ping {};
struct Pong {};
struct PingView {
  Ping ping;
};
struct PongView {
  Pong pong;
};
Result<std::unique_ptr<PingView>> build_ping(const base::ServiceRegistry& shared) {
  TRY(shared.find<Pong>());
  return std::make_unique<PingView>();
}
Result<std::unique_ptr<PongView>> build_pong(const base::ServiceRegistry& shared) {
  TRY(shared.find<Ping>());
  return std::make_unique<PongView>();
}
constexpr command::Module<PingView> kPingModule{
    .component = {.name = "ping", .takes = base::takes<Pong>, .provides = base::provides<Ping>},
    .build = build_ping,
    .provide = [](base::ServiceRegistry& shared, PingView& view) { shared.provide(view.ping); }};
constexpr command::Module<PongView> kPongModule{
    .component = {.name = "pong", .takes = base::takes<Ping>, .provides = base::provides<Pong>},
    .build = build_pong,
    .provide = [](base::ServiceRegistry& shared, PongView& view) { shared.provide(view.pong); }};

// Asked for outside the start order (as a test asks for one module's view), a view first builds the views
// of the listed components that provide what it takes; two that take each other fail instead of recursing.
TEST(ModuleViews, AViewAskedForOutOfOrderBuildsItsProvidersFirst) {
  {
    static const std::array<lib::Component, 2> listed{lib::ModuleLine<kTakerModule>::component(),
                                                      lib::ModuleLine<kOwnerModule>::component()};
    lib::Services app;
    app.components = [] { return std::span<const lib::Component>(listed); };
    auto taker = lib::ModuleLine<kTakerModule>::view(app);
    ASSERT_TRUE(taker) << taker.error();
    auto* owner = lib::module_views(app).find<OwnerView>(&kOwnerModule);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(&(*taker)->counter, &owner->counter);
  }
  static const std::array<lib::Component, 2> cycle{lib::ModuleLine<kPingModule>::component(),
                                                   lib::ModuleLine<kPongModule>::component()};
  lib::Services app;
  app.components = [] { return std::span<const lib::Component>(cycle); };
  const auto built = lib::ModuleLine<kPingModule>::view(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(),
            "the view of ping is asked for while it is built: what it takes needs what it provides");
  EXPECT_EQ(lib::module_views(app).find<PingView>(&kPingModule), nullptr);
}

TEST(ModuleViews, AModuleThatTakesOrProvidesWhatItDoesNotDeclareFailsItsCreation) {
  {
    lib::Services app;
    ASSERT_TRUE(lib::ModuleLine<kOwnerModule>::component().create(app));
    const auto created = lib::ModuleLine<kUndeclaredTakerModule>::component().create(app);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(),
              "build the services of undeclared taker: undeclared taker takes "
              "corvalune::testing::{anonymous}::Counter without declaring it");
  }
  lib::Services app;
  const auto created = lib::ModuleLine<kUndeclaredOwnerModule>::component().create(app);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(),
            "undeclared owner provides corvalune::testing::{anonymous}::Counter without declaring it");
  // The registry records who shared it.
  EXPECT_EQ(lib::shared_services(app).provider_of(base::service_type<Counter>()),
            std::optional<std::string_view>("undeclared owner"));
  EXPECT_EQ(lib::shared_services(app).provider_of(base::service_type<base::Environment>()),
            std::optional<std::string_view>("assembly"));
}

// Declares the counter it would only order itself by: its build never asks for it.
constexpr command::Module<OwnerView> kIdleTakerModule{
    .component = {.name = "idle taker", .takes = base::takes<Counter>}, .build = build_owner};
// A module whose creation is seen: nothing of the application may be created before a fault of the
// declarations is found.
Result<void> record_creation(OwnerView&) {
  events().push_back("created");
  return ok();
}
constexpr command::Module<OwnerView> kCreatedModule{
    .component = {.name = "created", .create = record_creation}, .build = build_owner};

TEST(ModuleViews, ADeclarationThatDoesNotMatchWhatABuildTakesIsRefusedBeforeAnyComponentIsCreated) {
  struct Case {
    std::array<lib::Component, 3> listed;
    std::string refusal;
  };
  static const Case cases[] = {
      {{lib::ModuleLine<kOwnerModule>::component(), lib::ModuleLine<kCreatedModule>::component(),
        lib::ModuleLine<kUndeclaredTakerModule>::component()},
       "undeclared taker takes corvalune::testing::{anonymous}::Counter without declaring it"},
      {{lib::ModuleLine<kOwnerModule>::component(), lib::ModuleLine<kCreatedModule>::component(),
        lib::ModuleLine<kIdleTakerModule>::component()},
       "idle taker declares it takes corvalune::testing::{anonymous}::Counter, which its build never asks for"},
  };
  static const Case* current = nullptr;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.refusal);
    events().clear();
    current = &each;
    lib::Services app;
    app.components = [] { return std::span<const lib::Component>(current->listed); };
    const auto created = lib::create_services(app);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().text().find(each.refusal), std::string::npos) << created.error();
    EXPECT_EQ(events(), std::vector<std::string>{});
    lib::stop_services(app);
  }
}

}  // namespace
}  // namespace corvalune::testing
