// The storage phase of start-up, three components of lib's own because they join modules and can end
// start-up (the start-up stop after a storage failure is storage_startup's): the data folder, whose model
// files move in from older versions' folders, the search index beside the store, and the store, which
// opens with the search worker and the start-up repairs of the workflows and Discover.

#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/environment.h"
#include "discover/run/run_state.h"
#include "history_transfer/history_export.h"
#include "lib/lib_components.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "model_migration/model_migration.h"
#include "platform/app_paths.h"
#include "search/core/model_dir.h"
#include "search/index/identity.h"
#include "search/index/index_worker.h"
#include "search/index/module_graph.h"
#include "storage_startup/component.h"
#include "storage_startup/module_graph.h"
#include "store/database_path.h"
#include "store/module_graph.h"
#include "store/store_handle.h"
#include "workflows/recovery.h"

namespace corvalune::lib {
namespace {

// A storage failure ends start-up (Next::end) once the start-up stop has shown it; an error is a stop
// that could not show it, which ends the program after the exit pass.

Result<Next> resolve_data_dir(Services& services, StartContext&) {
  auto dir = platform::app_data_dir(services.environment);
  if (!dir) {
    TRY(block_startup(services, "resolve app data dir: " + dir.error().text()));
    return Next::end;
  }
  services.data_folder.path = std::move(*dir);
  return Next::go_on;
}

Result<Next> check_database_path(Services& services, StartContext&) {
  if (auto checked = store::check_database_path(services.data_folder.path); !checked) {
    TRY(block_startup(services, checked.error()));
    return Next::end;
  }
  return Next::go_on;
}

Result<Next> open_store(Services& services, StartContext&) {
  const std::filesystem::path& data_dir = services.data_folder.path;
  store::StoreOpenOptions options;
  // The worker finds the installed search model in the data folder first.
  options.start_search_worker = [&embedder = services.embedder, data_dir](
                                    const std::filesystem::path& database,
                                    const std::filesystem::path& index_dir) {
    return search::index::start_worker(database, index_dir, embedder, data_dir);
  };
  options.startup_repairs.push_back(workflows::recover_interrupted_runs_at_open);
  options.startup_repairs.push_back(discover::recover_interrupted_runs_at_open);
  auto store = store::StoreHandle::open(data_dir, std::move(options));
  if (!store) {
    // Keep the failure in the handle, so everything that asks for the store reports it.
    services.store.set(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(store.error())));
    TRY(block_startup(services, store.error()));
    return Next::end;
  }
  services.store.set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  // A history export killed in the previous run left its partial file beside the chosen name.
  history_transfer::remove_abandoned_export(data_dir);
  return Next::go_on;
}

// The derived search index is opened in a child process first; one that crashes or hangs it is moved
// aside. Only a probe or move that could not be done stops start-up.
Result<Next> probe_search_index(Services& services, StartContext&) {
  search::index::ProbeOptions options;
  options.inherited = services.environment.entries();
  if (auto probed = search::index::probe_and_quarantine(services.data_folder.path, options); !probed) {
    TRY(block_startup(services, probed.error().text(),
                      storage_startup::StorageFailureKind::index_probe_failed));
    return Next::end;
  }
  return Next::go_on;
}

// The search index and the search model hold transcript text and what is derived from it; older versions
// left them readable by everyone. Problems are logged: the folders stay usable.
void protect_search_folders(const std::filesystem::path& data_dir) {
  for (std::string_view name : {search::index::kIndexFolderName, search::core::kModelFolderName}) {
    if (auto tightened = platform::tighten_private_tree(data_dir / name); !tightened) {
      fmt::print(stderr, "[corvalune] could not protect the {} folder: {}\n", name, tightened.error().text());
    }
  }
}

// Model files left by older versions move into the data folder; problems are only counted and logged.
void migrate_model_folders(const std::filesystem::path& data_dir, const base::Environment& environment) {
  model_migration::migrate_model_folders(data_dir, environment);
}

// Closes the recording that is still open: the capture service did not finish it in time, or there is
// none to finish it.
void finish_open_recording(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  auto gate = store->write_gate();
  if (!gate) return;
  if (auto finished = store->finish_recording(*gate, store::RecordingEnd::at_now()); !finished) {
    fmt::print(stderr, "[corvalune] finish the open recording at exit: {}\n", finished.error().text());
  }
  // Rows the database still refuses go with the process unless the journal keeps them: say which.
  if (auto unsaved = store->keep_unsaved_rows()) {
    if (unsaved->journal) {
      fmt::print(stderr,
                 "[corvalune] {} transcript rows could not be saved ({}); they are kept in {} and saved at "
                 "the next start.\n",
                 unsaved->rows, unsaved->reason, unsaved->journal->string());
    } else {
      fmt::print(stderr,
                 "[corvalune] {} transcript rows could not be saved ({}) and there was no room to keep them; "
                 "they are lost.\n",
                 unsaved->rows, unsaved->reason);
    }
  }
}

// Everything written so far moves from the write-ahead log into the database file, and the log is
// emptied.
void checkpoint_store(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  auto checkpointed = [&]() -> Result<void> {
    auto db = TRY(store->connection());
    auto statement = TRY(db->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    // One row: whether a reader kept it from completing, the frames in the log, the frames moved.
    if (TRY(statement.step()) && statement.column_int64(0) != 0) return fail(uncoded, "the database is busy");
    return ok();
  }();
  if (!checkpointed)
    fmt::print(stderr, "[corvalune] checkpoint the store at exit: {}\n", checkpointed.error().text());
}

}  // namespace

// Each part of the storage phase can stop start-up (it takes the stop), and works in the data folder.
Component data_folder_component() {
  return {.name = storage_startup::graph::kGraph.name("data_folder"),
          .takes = base::takes<storage_startup::FailureStop>,
          .provides = base::provides<base::DataFolder>,
          .steps = {{"resolve data folder", resolve_data_dir},
                    {"check database path", check_database_path},
                    {"migrate model folders",
                     [](Services& s, StartContext&) -> Result<Next> {
                       migrate_model_folders(s.data_folder.path, s.environment);
                       return Next::go_on;
                     }},
                    // The migration moved files inside the data folder.
                    {"check database path", check_database_path}}};
}

Component search_index_component() {
  return {.name = search::index::graph::kGraph.name("search_index"),
          .takes = base::takes<base::DataFolder, storage_startup::FailureStop>,
          .provides = base::provides<ProbedSearchIndex>,
          .steps = {{"protect search folders",
                     [](Services& s, StartContext&) -> Result<Next> {
                       protect_search_folders(s.data_folder.path);
                       return Next::go_on;
                     }},
                    {"probe search index", probe_search_index}}};
}

// A recording the capture service left open is closed once the process is gone, and the last writes
// are checkpointed.
Component store_component() {
  return {.name = store::graph::kGraph.name("store"),
          // It fills the store's slot assembly shares: whatever takes the slot starts after it.
          .takes = base::takes<base::DataFolder, ProbedSearchIndex, storage_startup::FailureStop>,
          .provides = base::provides<base::Slot<store::StoreHandle>>,
          .steps = {{"open store", open_store}},
          .stop = [](Services& s) {
            finish_open_recording(s);
            checkpoint_store(s);
          }};
}

}  // namespace corvalune::lib
