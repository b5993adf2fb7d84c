// The start-up sequence on a fresh data folder: its steps in order, the states it registers, and the
// main window shown shortly after set-up.

#include "lib/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "language_model/bridge.h"
#include "lib/run_events.h"
#include "lib/services.h"
#include "recording_privacy/recording_privacy.h"
#include "storage_startup/gate.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/scoped_services.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::testing {
namespace {

TEST(Startup, RunsItsStepsInOrderAndShowsTheMainWindow) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  app.environment.set("CORVALUNE_DATA_DIR", (temp / "data").string());
  app.environment.set("CORVALUNE_MODEL_DIR", (temp / "cache" / "models").string());
  // The browser bridge writes its host manifests below HOME.
  app.environment.set("HOME", (temp / "home").string());
  app.environment.set("HF_ENDPOINT", "http://127.0.0.1:9");  // no model download leaves the machine
  app.shell.set(&shell);
  app.trace = &trace;
  app.language_model.set(std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{}));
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

  ASSERT_TRUE(lib::setup_app(app));
  for (const auto& dir : {data / "search-index", data / "search-model", data / "search-model" / "rev"}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all) << dir;
  }
  for (const auto& file : {data / "search-index" / "held.txt", data / "search-model" / "rev" / "held.txt"}) {
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  EXPECT_EQ(trace.steps.with_locked([](std::vector<std::string>& steps) { return steps; }).value(),
            (std::vector<std::string>{
                "resolve data folder", "check database path", "migrate model folders", "check database path",
                "start troubleshooting-audio sweep", "protect search folders", "probe search index", "open store",
                "register settings states", "create phone link", "restore local model selection", "start workflows",
                "start telemetry", "start MCP service", "start browser bridge", "start native meeting detection",
                "restore capture service state", "restore live translation", "build tray",
                "apply interface language", "start system language thread", "start camera watermark refresh",
                "apply start at login", "start dictation key watch", "start update check", "start start-up window",
                "start connected imports", "start meeting briefings", "start calendars", "launch capture service"}));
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

  // Exit undoes start-up backwards, in two passes: every service first stops taking new work, then each
  // is stopped. The summaries and live assistance, built before start-up, go last.
  lib::shutdown(app);
  const auto quiesced = trace.quiesced.with_locked([](std::vector<std::string>& s) { return s; }).value();
  const auto stopped = trace.stopped.with_locked([](std::vector<std::string>& s) { return s; }).value();
  EXPECT_EQ(quiesced,
            (std::vector<std::string>{
                "discover", "launch capture service", "start calendars", "start meeting briefings",
                "start connected imports", "start start-up window",
                "start update check",
                "start dictation key watch", "start camera watermark refresh", "start system language thread",
                "restore live translation", "start MCP service", "start telemetry", "start workflows", "create phone link",
                "start troubleshooting-audio sweep", "live assistance", "summaries",
                "integrations"}));
  EXPECT_EQ(stopped, (std::vector<std::string>{"discover", "end recording", "checkpoint store", "stop capture process",
                                               "launch capture service", "start connected imports",
                                               "start native meeting detection",
                                               "start browser bridge", "start workflows",
                                               "restore local model selection",
                                               "open store", "live assistance", "summaries"}));
  const auto started = trace.steps.with_locked([](std::vector<std::string>& s) { return s; }).value();
  for (const auto* pass : {&quiesced, &stopped}) {
    std::ptrdiff_t previous = std::ssize(started);
    for (const auto& name : *pass) {
      const auto at = std::find(started.rbegin(), started.rend(), name);
      if (at == started.rend()) continue;  // built by assembly, or a step inside the capture service's stop
      const std::ptrdiff_t index = started.rend() - at - 1;
      EXPECT_LT(index, previous) << name << " stops out of the reverse order of start-up";
      previous = index;
    }
  }
}

}  // namespace
}  // namespace corvalune::testing
