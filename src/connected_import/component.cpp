/*
 * Ties the imports to the application's life. build_lifecycle gathers the shared services,
 * create_imports makes the ConnectedImports from them and puts it in a slot, and the later hooks
 * and the commands reach it through that slot. The host's callbacks hold a reference to the
 * Lifecycle, so it must outlive their last call.
 */
#include "connected_import/component.h"

#include <string>
#include <utility>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/with_context.h"
#include "connected_import/state.h"
#include "integrations/http.h"
#include "platform/keychain.h"
#include "store/store_handle.h"
#include "summary/runs.h"

namespace corvalune::connected_import {

// The six types taken here are the ones kModule lists in its takes; change both together, since
// that list also orders the start of modules.
Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, environment, data_folder, store, running, browser] =
      TRY((shared.take<shell::ShellRef, base::Environment, base::DataFolder, base::Slot<store::StoreHandle>,
                       summary::RunningSummaries, integrations::oauth::BrowserHost>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{.services = {},
                                                  .shell = shell,
                                                  .environment = environment,
                                                  .data_folder = data_folder,
                                                  .store = store,
                                                  .summaries = running.summaries,
                                                  .browser = browser});
}

Result<void> create_imports(Lifecycle& lifecycle) {
  const base::Environment& environment = lifecycle.environment;
  lifecycle.services.imports.set(std::make_shared<ConnectedImports>(Host{
      .emit =
          [&lifecycle](std::string payload) {
            base::ignore_failure(
                lifecycle.shell().emit("corvalune://connected-imports", std::move(payload), "main"),
                "the main window may already be gone");
          },
      .keychain = platform::system_keychain(environment),
      .data_dir = [&lifecycle]() -> Result<std::filesystem::path> {
        // Looked up on each call, because the path is resolved during start-up, after this
        // callback is made; an empty path means it is not known yet.
        if (lifecycle.data_folder.path.empty()) return fail(uncoded, std::string(base::kDataFolderNotKnownText));
        return lifecycle.data_folder.path;
      },
      .store = [&lifecycle] { return store::require_open(lifecycle.store); },
      .recording_saved =
          [&lifecycle](std::int64_t recording) { lifecycle.summaries.start_recording_summary(recording); },
      .endpoints = import_endpoints_from(environment),
      .browser = lifecycle.browser,
      .sign_in_limits = integrations::sign_in_limits_from(environment),
      .timings = {}}));
  return ok();
}

Result<void> start_imports(Lifecycle& lifecycle, const base::StartContext&) {
  // An empty slot means create_imports has not filled it; there is nothing to start and that is no
  // failure.
  if (auto imports = lifecycle.services.imports.get())
    TRY(base::with_context(imports->start(), "spawn the connected imports worker"));
  return ok();
}

// Only asks for the stop; the waiting is left to join_imports.
void request_imports_stop(Lifecycle& lifecycle) {
  if (auto imports = lifecycle.services.imports.get()) imports->request_stop();
}

// Has to follow request_imports_stop, or it would wait for work that nobody has told to end.
void join_imports(Lifecycle& lifecycle) {
  if (auto imports = lifecycle.services.imports.get()) imports->join();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_connected_import_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::connected_import
