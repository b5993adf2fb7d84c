// The application's start and exit pass on a fresh data folder: the components start in an order that
// respects what each needs and stop in the reverse, the states start-up registers, and the main window
// shown shortly after set-up. The order itself is derived, so the test checks its properties.

#include "lib/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/environment.h"
#include "language_model/bridge.h"
#include "lib/component.h"
#include "lib/run_events.h"
#include "lib/services.h"
#include "recording_privacy/recording_privacy.h"
#include "storage_startup/component.h"
#include "storage_startup/gate.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/module_view.h"
#include "support/scoped_services.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::testing {
namespace {

// The application's folders below `temp` (the browser bridge writes its host manifests below HOME), no
// model download leaving the machine, on the fake shell, its start-up traced.
void run_in(lib::Services& app, const TempDir& temp, FakeShell& shell, lib::StartupTrace& trace) {
  app.environment.set("CORVALUNE_DATA_DIR", (temp / "data").string());
  app.environment.set("CORVALUNE_MODEL_DIR", (temp / "cache" / "models").string());
  app.environment.set("HOME", (temp / "home").string());
  app.environment.set("HF_ENDPOINT", "http://127.0.0.1:9");
  app.shell.set(&shell);
  app.trace = &trace;
}

// What `component` starts after: the providers of the types it takes and the other takers of the types it
// tells.
std::vector<std::string_view> started_after(std::span<const lib::Component> components,
                                            const lib::Component& component) {
  std::vector<std::string_view> after;
  for (const lib::Component& other : components) {
    // A component that fills a slot it also takes starts after nothing for it.
    if (&other == &component) continue;
    for (const base::ServiceType type : component.takes) {
      if (std::ranges::find(other.provides, type) != other.provides.end()) after.push_back(other.name);
    }
    for (const base::ServiceType type : component.tells) {
      if (std::ranges::find(other.takes, type) != other.takes.end()) after.push_back(other.name);
    }
  }
  return after;
}

TEST(Startup, StartsAndStopsEveryComponentInTheOrderItsTypesGive) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  run_in(app, temp, shell, trace);
  app.environment.set("CORVALUNE_OLLAMA_URL", "http://127.0.0.1:9");  // no Ollama answers
  shell::WindowOptions main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(shell.create_window(main));
  // Folders an older version left readable by everyone are the owner's alone after start-up.
  const auto data = temp / "data";
  for (const auto& dir : {data / "search-index", data / "search-model" / "rev"}) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "held.txt") << "transcript words";
  }
  for (const auto& path : {data / "search-index", data / "search-model", data / "search-model" / "rev"}) {
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // As assembly does: every component is created (its module's view built) before any starts.
  const auto created = lib::create_services(app);
  ASSERT_TRUE(created) << created.error();
  const auto set_up = lib::setup_app(app);
  ASSERT_TRUE(set_up) << set_up.error();
  for (const auto& dir : {data / "search-index", data / "search-model", data / "search-model" / "rev"}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all) << dir;
  }
  for (const auto& file : {data / "search-index" / "held.txt", data / "search-model" / "rev" / "held.txt"}) {
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  // Every component's steps ran, one after the other, after the steps of everything it needs.
  const auto started = trace.steps.with_locked([](std::vector<std::string>& s) { return s; });
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> spans;  // first and one past the last step
  std::size_t at = 0;
  for (const lib::Component& component : lib::registered_components()) {
    if (component.steps.empty()) continue;
    const auto first = std::ranges::find(started, std::string(component.steps.begin()->name));
    ASSERT_NE(first, started.end()) << component.name << " did not start";
    std::size_t index = static_cast<std::size_t>(first - started.begin());
    spans[component.name].first = index;
    for (const lib::StartStep& step : component.steps) {
      ASSERT_LT(index, started.size()) << component.name;
      EXPECT_EQ(started[index], step.name) << component.name << "'s steps are not run together";
      ++index;
    }
    spans[component.name].second = index;
    at += component.steps.size();
  }
  EXPECT_EQ(at, started.size()) << "a step ran that no component lists, or one ran twice";
  for (const lib::Component& component : lib::registered_components()) {
    if (!spans.contains(component.name)) continue;
    for (const std::string_view need : started_after(lib::registered_components(), component)) {
      if (spans.contains(need)) {
        EXPECT_LE(spans[need].second, spans[component.name].first)
            << component.name << " starts before " << need;
      }
    }
  }
  auto store = app.store.get();
  ASSERT_TRUE(store && store->is_open());
  EXPECT_TRUE(app.recording_privacy.get());
  EXPECT_TRUE(app.ui_language.get());
  EXPECT_TRUE(app.tray.get());
  // First start: registered to start at login and "on" stored.
  EXPECT_EQ(shell.autostart_enabled().value(), true);
  EXPECT_EQ(store::load_setting(*store, "open_at_login").value(), std::optional<std::string>("on"));
  // First start without a usable Ollama: the built-in model is chosen and remembered.
  EXPECT_EQ(store::load_setting(*store, "llm.provider").value(), std::optional<std::string>("built_in"));

  // The start-up window thread puts the main window into its full form and shows it.
  EXPECT_TRUE(eventually([&] {
    shell.drain();
    return shell.is_visible("main");
  }));
  EXPECT_EQ(shell.window("main").width, 880);
  EXPECT_FALSE(app.gate.blocked());

  // Exit runs in two passes: every component first stops taking new work, then each is stopped; once the
  // event loop has ended, a third pass joins what only the ended loop lets finish. In each pass a
  // component comes before everything it needs (directly or through others), so what it uses is still
  // there while it stops.
  lib::shutdown(app);
  lib::join_after_loop(app);
  const auto quiesced = trace.quiesced.with_locked([](std::vector<std::string>& s) { return s; });
  const auto stopped = trace.stopped.with_locked([](std::vector<std::string>& s) { return s; });
  const auto joined = trace.joined.with_locked([](std::vector<std::string>& s) { return s; });
  const auto components = lib::registered_components();
  auto find = [&](std::string_view name) {
    return std::ranges::find_if(components, [&](const lib::Component& c) { return c.name == name; });
  };
  // Everything `name` needs, directly or through what it needs.
  auto needed_by = [&](std::string_view name) {
    std::set<std::string_view> found;
    std::vector<std::string_view> open{name};
    while (!open.empty()) {
      const auto component = find(open.back());
      open.pop_back();
      for (const std::string_view need : started_after(components, *component)) {
        if (found.insert(need).second) open.push_back(need);
      }
    }
    return found;
  };
  for (const auto& [pass, names, has] :
       {std::tuple{"quiesce", &quiesced, +[](const lib::Component& c) { return c.quiesce != nullptr; }},
        std::tuple{"stop", &stopped, +[](const lib::Component& c) { return c.stop != nullptr; }},
        std::tuple{"join", &joined, +[](const lib::Component& c) { return c.join != nullptr; }}}) {
    for (const lib::Component& component : components) {
      EXPECT_EQ(std::ranges::count(*names, component.name), has(component) ? 1 : 0)
          << pass << " " << component.name;
    }
    for (std::size_t i = 0; i < names->size(); ++i) {
      const auto needs = needed_by((*names)[i]);
      for (std::size_t earlier = 0; earlier < i; ++earlier) {
        EXPECT_FALSE(needs.contains((*names)[earlier]))
            << pass << ": " << (*names)[i] << " comes after " << (*names)[earlier] << ", which it needs";
      }
    }
  }
  // The exit pass runs once: the loop's exit event after a failed start-up's own pass does nothing.
  lib::shutdown(app);
  EXPECT_EQ(trace.stopped.with_locked([](std::vector<std::string>& s) { return s.size(); }), stopped.size());
}

// A storage failure ends start-up at its step: the gate refuses commands, nothing later starts, and closing
// the failure dialog asks for exit status 1. The dialog's thread ends only with the loop, so it is joined
// in the pass after the loop, not in the exit pass.
TEST(Startup, AStorageFailureEndsStartUpAndItsDialogIsJoinedAfterTheLoop) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  const auto data = temp / "data";
  std::filesystem::create_directories(data);
  // A database path that cannot even be looked at: a link to itself.
  std::filesystem::create_symlink("corvalune.db", data / "corvalune.db");
  app.environment.set("CORVALUNE_DATA_DIR", data.string());
  app.environment.set("CORVALUNE_MODEL_DIR", (temp / "cache" / "models").string());
  app.environment.set("HOME", (temp / "home").string());
  app.shell.set(&shell);
  app.trace = &trace;

  ASSERT_TRUE(lib::create_services(app));
  ASSERT_TRUE(lib::setup_app(app));
  EXPECT_TRUE(app.gate.blocked());
  const auto started = trace.steps.with_locked([](std::vector<std::string>& s) { return s; });
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(started.back() == "check database path" || started.back() == "open store") << started.back();
  EXPECT_EQ(std::ranges::count(started, std::string("build tray")), 0);
  EXPECT_FALSE(app.store.get() && app.store.get()->is_open());
  auto& dialog_thread = view_of<storage_startup::kModule>(app).dialog_thread;
  ASSERT_TRUE(dialog_thread);
  EXPECT_TRUE(eventually([&] {
    shell.drain();
    return shell.exit_code().has_value();
  }));
  EXPECT_EQ(shell.exit_code(), std::optional<int>(1));

  lib::shutdown(app);
  lib::join_after_loop(app);
  EXPECT_TRUE(dialog_thread->finished());
  EXPECT_EQ(trace.joined.with_locked([](std::vector<std::string>& s) { return s; }),
            std::vector<std::string>{"storage_failure"});
}

struct FromA {};
struct FromB {};
struct FromC {};
struct FromX {};

// The graph itself: listing order between independent components, and the registrations it refuses.
TEST(Startup, ComponentOrderKeepsTheListingOrderAndRefusesCyclesAndNamesListedTwice) {
  auto names = [](const Result<std::vector<const lib::Component*>>& order) {
    std::vector<std::string_view> out;
    for (const auto* component : *order) out.push_back(component->name);
    return out;
  };
  const lib::Component listed[] = {
      {.name = "c", .takes = base::takes<FromB>},
      {.name = "a", .provides = base::provides<FromA>},
      {.name = "b", .takes = base::takes<FromA>, .provides = base::provides<FromB>},
      {.name = "d"}};
  const auto order = lib::start_order(listed);
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(names(order), (std::vector<std::string_view>{"a", "b", "c", "d"}));

  // The cycle is told from the first component in it, not from the first one listed (x is outside it).
  const lib::Component cycle[] = {
      {.name = "x", .provides = base::provides<FromX>},
      {.name = "a", .takes = base::takes<FromX, FromC>, .provides = base::provides<FromA>},
      {.name = "b", .takes = base::takes<FromA>, .provides = base::provides<FromB>},
      {.name = "c", .takes = base::takes<FromB>, .provides = base::provides<FromC>}};
  const auto refused = lib::start_order(cycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the components need each other in a cycle: a → c → b → a");

  const lib::Component twice[] = {{.name = "a"}, {.name = "a"}};
  EXPECT_EQ(lib::start_order(twice).error().text(), "the component a is listed twice");

  // The application's own registration has neither, with what assembly shares before any module is built.
  lib::Services app;
  const auto registered = lib::start_order(lib::registered_components(), lib::shared_services(app));
  EXPECT_TRUE(registered) << registered.error();
}

struct Tally {};
struct Metronome {};

// The types a component takes and provides order it after their provider, whatever the listing says; a
// type nobody provides, one provided twice and a cycle through types are refused, naming the modules.
TEST(Startup, ComponentOrderFollowsTheTypesTakenAndProvided) {
  auto names = [](const std::vector<const lib::Component*>& order) {
    std::vector<std::string_view> out;
    for (const auto* component : order) out.push_back(component->name);
    return out;
  };
  const lib::Component listed[] = {
      {.name = "reader", .takes = base::takes<Tally, Metronome>},
      {.name = "counter", .takes = base::takes<Metronome>, .provides = base::provides<Tally>},
      {.name = "clock", .provides = base::provides<Metronome>}};
  const auto order = lib::start_order(listed);
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(names(*order), (std::vector<std::string_view>{"clock", "counter", "reader"}));

  // What assembly shares orders nothing; what a component declares it provides still does.
  base::ServiceRegistry shared;
  Tally counter;
  shared.provide(counter);
  const lib::Component assembled[] = {{.name = "reader", .takes = base::takes<Tally>}};
  ASSERT_TRUE(lib::start_order(assembled, shared));
  const lib::Component filled[] = {{.name = "reader", .takes = base::takes<Tally>},
                                   {.name = "filler", .provides = base::provides<Tally>}};
  EXPECT_EQ(names(*lib::start_order(filled, shared)), (std::vector<std::string_view>{"filler", "reader"}));
  // A slot of assembly's that a component only holds orders nothing, even with a filler listed after it;
  // one assembly does not share is refused.
  const lib::Component held[] = {{.name = "holder", .holds = base::takes<Tally>},
                                 {.name = "filler", .provides = base::provides<Tally>}};
  EXPECT_EQ(names(*lib::start_order(held, shared)), (std::vector<std::string_view>{"holder", "filler"}));
  const lib::Component unshared[] = {{.name = "holder", .holds = base::takes<Metronome>}};
  EXPECT_EQ(lib::start_order(unshared, shared).error().text(),
            "holder holds corvalune::testing::{anonymous}::Metronome, which assembly does not provide");

  const struct {
    std::vector<lib::Component> components;
    std::string error;
  } refused[] = {
      {{{.name = "reader", .takes = base::takes<Tally>}},
       "reader takes corvalune::testing::{anonymous}::Tally, which no module provides"},
      {{{.name = "one", .provides = base::provides<Tally>},
        {.name = "two", .provides = base::provides<Tally>}},
       "one and two both provide corvalune::testing::{anonymous}::Tally"},
      {{{.name = "counter", .takes = base::takes<Metronome>, .provides = base::provides<Tally>},
        {.name = "clock", .takes = base::takes<Tally>, .provides = base::provides<Metronome>}},
       "the components need each other in a cycle: counter → clock → counter"},
  };
  for (const auto& [components, error] : refused) {
    const auto result = lib::start_order(components);
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().text(), error);
  }
}

// A component that tells a type calls its other takers while it runs (the followers that subscribed, the
// hooks they filled): it starts after every one of them, however they are listed, so at exit it stops
// before them. It tells only what it takes, and a taker that needs what the teller provides is a cycle.
TEST(Startup, AComponentThatTellsATypeStartsAfterEveryOtherTakerOfIt) {
  auto names = [](const std::vector<const lib::Component*>& order) {
    std::vector<std::string_view> out;
    for (const auto* component : order) out.push_back(component->name);
    return out;
  };
  const lib::Component listed[] = {
      {.name = "service", .takes = base::takes<Tally>, .tells = base::takes<Tally>},
      {.name = "follower", .takes = base::takes<Tally, Metronome>},
      {.name = "list", .provides = base::provides<Tally>},
      {.name = "clock", .provides = base::provides<Metronome>},
      {.name = "bystander", .provides = base::provides<int>}};
  const auto order = lib::start_order(listed);
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(names(*order),
            (std::vector<std::string_view>{"list", "clock", "follower", "service", "bystander"}));
  // Each edge names the type that made it, and whether the later one takes it or tells it.
  const auto plan = lib::start_plan(listed);
  ASSERT_TRUE(plan) << plan.error();
  auto edges = [&](std::size_t at) {
    std::vector<std::string> out;
    for (const lib::StartEdge& edge : plan->after[at])
      out.push_back(std::string(edge.after->name) + (edge.told ? " told " : " ") + std::string(edge.type.name));
    return out;
  };
  const std::string tally(base::service_type<Tally>().name), metronome(base::service_type<Metronome>().name);
  EXPECT_EQ(edges(2), (std::vector<std::string>{"list " + tally, "clock " + metronome}));
  EXPECT_EQ(edges(3), (std::vector<std::string>{"list " + tally, "follower told " + tally}));
  EXPECT_EQ(edges(4), std::vector<std::string>{});

  const struct {
    std::vector<lib::Component> components;
    std::string error;
  } refused[] = {
      {{{.name = "service", .tells = base::takes<Tally>},
        {.name = "list", .provides = base::provides<Tally>}},
       "service tells corvalune::testing::{anonymous}::Tally, which it does not take"},
      {{{.name = "service", .takes = base::takes<Tally>, .tells = base::takes<Tally>},
        {.name = "list", .provides = base::provides<Tally>}},
       "service tells corvalune::testing::{anonymous}::Tally, which no other component takes"},
      {{{.name = "service",
         .takes = base::takes<Tally>,
         .provides = base::provides<Metronome>,
         .tells = base::takes<Tally>},
        {.name = "follower", .takes = base::takes<Tally, Metronome>},
        {.name = "list", .provides = base::provides<Tally>}},
       "the components need each other in a cycle: service → follower → service"},
  };
  for (const auto& [components, error] : refused) {
    const auto result = lib::start_order(components);
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().text(), error);
  }
}

// Start-up itself: the registration list reversed starts and stops as the types require; a planted type
// nobody provides, or a planted cycle, is refused before any component is created, told in one line once;
// and once every view is built, the shared services refuse a lookup.
bool g_created = false;
Result<void> mark_created(lib::Services&) {
  g_created = true;
  return ok();
}

std::span<const lib::Component> reversed_components() {
  static const std::vector<lib::Component> reversed(lib::registered_components().rbegin(),
                                                    lib::registered_components().rend());
  return reversed;
}
std::span<const lib::Component> with_missing_provider() {
  static const lib::Component listed[] = {{.name = "first", .create = mark_created},
                                          {.name = "reader", .takes = base::takes<Tally>}};
  return listed;
}
std::span<const lib::Component> with_cycle() {
  static const lib::Component listed[] = {
      {.name = "first", .create = mark_created},
      {.name = "counter", .takes = base::takes<Metronome>, .provides = base::provides<Tally>},
      {.name = "clock", .takes = base::takes<Tally>, .provides = base::provides<Metronome>}};
  return listed;
}

// The lifetimes that matter at exit follow from what the components declare, not from where they are listed:
// listed as registered or reversed, each first component of a pair starts before the second, so it stops
// after it.
TEST(Startup, TheLifetimesExitReliesOnHoldHoweverTheComponentsAreListed) {
  const struct {
    std::string_view first, then, why;
  } pairs[] = {
      {"store", "summary", "the summaries' threads write the store"},
      {"language_model", "summary",
       "the summaries' threads ask the model, which answers their waits at exit"},
      {"summary", "discover", "a run writes missing summaries while the summaries' threads run"},
      {"summary", "history_transfer", "an import starts the summaries' backlog"},
      {"summary", "connected_import", "an import starts a recording's summary"},
      {"store", "live_assistance", "live assistance reads the recording in progress"},
      {"language_model", "live_assistance", "live assistance asks the model"},
      {"calendar", "live_assistance", "live assistance reads the calendar's meeting now"},
      {"ui_language", "startup_window", "the main window is shown in the interface language"},
      // The capture service tells what follows a recording and what fills its hooks; at exit it ends the
      // recording while they still run.
      {"capture_state", "sidecar", "the process's handle and recording state are restored first"},
      {"store", "sidecar", "the recording is written to the store"},
      {"language_model", "sidecar", "the service's llm_ events go to the model's bridge"},
      {"summary", "sidecar", "a saved recording is summarised"},
      {"live_assistance", "sidecar", "the live transcript paces live assistance"},
      {"native_messaging", "sidecar", "the browser bridge names a detected meeting and gives its speakers"},
      {"calendar", "sidecar", "the calendar links the meeting that is on"},
      {"workflows", "sidecar", "a saved recording's follow-ups are detected"},
      {"dictation", "sidecar", "dictation events reach dictation"},
      {"phone_link", "sidecar", "phone imports are paused and finished"},
      {"telemetry", "sidecar", "failures are counted"},
      {"search_model", "sidecar", "the search model is checked beside each launch"},
  };
  lib::Services app;
  for (const auto& listing : {lib::registered_components(), reversed_components()}) {
    const auto order = lib::start_order(listing, lib::shared_services(app));
    ASSERT_TRUE(order) << order.error();
    auto at = [&](std::string_view name) {
      const auto found =
          std::ranges::find_if(*order, [&](const lib::Component* c) { return c->name == name; });
      EXPECT_NE(found, order->end()) << name << " is not registered";
      return found - order->begin();
    };
    const bool reversed = listing.data() != lib::registered_components().data();
    for (const auto& [first, then, why] : pairs) {
      EXPECT_LT(at(first), at(then)) << first << " starts after " << then
                                     << (reversed ? " listed in reverse" : "") << ", yet " << why;
    }
  }
}

TEST(Startup, ListedInReverseItStartsInTheOrderItsTypesRequire) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  run_in(app, temp, shell, trace);
  app.environment.set("CORVALUNE_OLLAMA_URL", "http://127.0.0.1:9");
  app.components = reversed_components;
  shell::WindowOptions main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(shell.create_window(main));

  const auto created = lib::create_services(app);
  ASSERT_TRUE(created) << created.error();
  const auto set_up = lib::setup_app(app);
  ASSERT_TRUE(set_up) << set_up.error();
  auto store = app.store.get();
  ASSERT_TRUE(store && store->is_open());
  // Each component's first step comes after the last step of everything it starts after.
  const auto started = trace.steps.with_locked([](std::vector<std::string>& s) { return s; });
  const auto components = reversed_components();
  auto last_step = [&](std::string_view name) -> std::ptrdiff_t {
    const auto found =
        std::ranges::find_if(components, [&](const lib::Component& c) { return c.name == name; });
    if (found == components.end() || found->steps.empty()) return -1;
    return std::ranges::find(started, std::string(found->steps[found->steps.size() - 1].name)) -
           started.begin();
  };
  for (const lib::Component& component : components) {
    if (component.steps.empty()) continue;
    const auto first = std::ranges::find(started, std::string(component.steps[0].name)) - started.begin();
    ASSERT_LT(static_cast<std::size_t>(first), started.size()) << component.name << " did not start";
    for (const std::string_view before : started_after(components, component)) {
      EXPECT_LT(last_step(before), first) << component.name << " starts before " << before;
    }
  }

  // Every view is built: a lookup now is refused, naming the type.
  const auto late = lib::shared_services(app).find<shell::ShellRef>();
  ASSERT_FALSE(late);
  EXPECT_EQ(
      late.error().text(),
      "the shared service corvalune::shell::ShellRef was asked for after start-up began; a module takes its "
      "services while it is built");
}

TEST(Startup, AMissingProviderOrACycleIsRefusedBeforeAnythingStartsInOneLine) {
  for (const auto& [listing, error] :
       {std::pair{&with_missing_provider,
                  "order the application's components: reader takes corvalune::testing::{anonymous}::Tally, "
                  "which no module provides"},
        std::pair{
            &with_cycle,
            "order the application's components: the components need each other in a cycle: counter → clock "
            "→ counter"}}) {
    g_created = false;
    lib::StartupTrace trace;
    lib::Services app;
    app.trace = &trace;
    app.components = listing;
    const auto created = lib::create_services(app);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), error);
    EXPECT_FALSE(g_created) << "a component was created before the order was refused";
    // The exit pass that follows has nothing to stop and tells the fault no second time.
    ::testing::internal::CaptureStderr();
    lib::stop_services(app);
    lib::join_after_loop(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(trace.stopped.with_locked([](std::vector<std::string>& s) { return s.empty(); }));
  }
}

}  // namespace
}  // namespace corvalune::testing
