// The capture-service output reader: each input is the service's standard output, split at line feeds
// and handed line by line to the reader's line step, which skips what is not UTF-8 or not JSON and
// dispatches every event into a recording state and a service handle made fresh for the input. The
// store, the in-memory shell and the windows are shared across inputs, the way they outlive launches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app_window/windows.h"
#include "base/environment.h"
#include "base/slot.h"
#include "search/embedding/embed.h"
#include "shell/shell.h"
#include "sidecar/process.h"
#include "sidecar/reader.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"
#include "support/capture_world.h"
#include "support/fake_shell.h"
#include "translation/translation.h"
#include "ui_language/ui_language.h"

namespace {

using namespace corvalune;

// The data folder every input's world uses.
base::Environment* environment = nullptr;

std::shared_ptr<store::StoreHandle>* shared_store = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static char folder[] = "/tmp/corvalune-fuzz-sidecar-XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  environment = new base::Environment;
  environment->set("CORVALUNE_DATA_DIR", folder);
  auto store = store::StoreHandle::open(folder);
  if (!store) std::abort();
  shared_store = new std::shared_ptr<store::StoreHandle>(std::move(*store));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A fresh shell per input, so what it records does not pile up.
  testing::FakeShell shell;
  shell::WindowOptions main;
  main.label = "main";
  (void)shell.create_window(main);
  // The services are made afresh for each input (a slot is set once); only the store is shared.
  testing::CaptureWorld world(*environment);
  world.shell_ref.set(&shell);
  (void)world.store.set(*shared_store);
  (void)world.ui_language.set(
      std::make_shared<ui_language::UiLanguageState>(ui_language::UiLanguagePreference::system));
  auto sidecar = std::make_shared<sidecar::Sidecar>();
  auto state = std::make_shared<sidecar::CaptureState>();
  (void)world.sidecar.set(sidecar);
  (void)world.state.set(state);
  sidecar::ReaderInputs inputs{.stdout_fd = -1,
                               .generation = sidecar->generation.load(),
                               .sidecar = sidecar.get(),
                               .services = &world.capture,
                               .state = state,
                               .tail = nullptr,
                               .log_path = std::nullopt};
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (!sidecar::handle_output_line(inputs, line)) break;
  }
  // What the events posted to the main thread runs too.
  shell.drain();
  return 0;
}
