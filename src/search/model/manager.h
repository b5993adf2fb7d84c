#pragma once
// The search model manager: the managed state that downloads the search embedding model once into the
// data folder, reports its progress to the main window as "corvalune://search-model", and, once the
// model is in place, restarts the transcript search worker so that the index and query embeddings use it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread_group.h"
#include "search/index/identity.h"
#include "shell/shell.h"

namespace corvalune::search::index {
class SearchWorker;
}
namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::model_download_source {
class ModelDownloadSourceState;
}

namespace corvalune::search::model {

inline constexpr std::string_view kSearchModelEvent = "corvalune://search-model";
inline constexpr std::string_view kNoDataDirText = "No application data directory.";

// The value of search_model_state and the event's payload.
struct SearchModelState {
  bool present = false;  // installed, checked on disk when the state is built
  bool downloading = false;
  double progress = 0.0;              // 0 to 1
  std::optional<std::string> detail;  // the last failure; none after a success or once a download starts

  // {"present", "downloading", "progress" (null when not finite), "detail"} in this order, compact.
  std::string serialize() const;
};

// The services the manager's thread reaches: the shell for its event, the store whose search worker it
// restarts, and the model download source.
struct Services {
  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<model_download_source::ModelDownloadSourceState>& download_source;
  const base::Environment& environment;  // HF_ENDPOINT replaces the download source's address
};

// What the manager reaches outside itself. The defaults are the application's own; tests replace them.
struct SearchModelOptions {
  // The application data folder, where the model is installed. None: the model counts as not installed
  // and nothing is downloaded (kNoDataDirText).
  std::optional<std::filesystem::path> data_dir;
  // Replaces the download source's base address.
  std::optional<std::string> base_address;
  // How the index is probed before a new worker opens it.
  search::index::ProbeOptions probe;
  // Starts the new worker for the database file and the index folder (default: search::index::start_worker
  // with the manager's embedder and data folder).
  std::function<Result<std::unique_ptr<search::index::SearchWorker>>(const std::filesystem::path& database,
                                                                     const std::filesystem::path& index_dir)>
      start_worker;
};

class SearchModelManager {
 public:
  // `embedder` computes the embeddings of the workers it starts by default; it outlives the manager.
  explicit SearchModelManager(search::embedding::Embedder& embedder, SearchModelOptions options = {});
  SearchModelManager(const SearchModelManager&) = delete;
  SearchModelManager& operator=(const SearchModelManager&) = delete;

  // The search model thread: downloads what is missing (unless another thread already does), then
  // restarts transcript search when the model is installed. Errors end up in the state or on stderr. A
  // stop request aborts the download and skips the rest.
  void run(Services& services, std::stop_token stop = {});

  // Runs `run` on a thread of its own that the manager keeps, so that quitting can stop and join it
  // before the application goes away. Nothing is started once the checks were stopped.
  void start_check(Services& services);
  // Stops every check (an abort of the download in progress) and waits for them.
  void stop_checks();

  // Replaces the three fields; does nothing when the lock is poisoned.
  void set(bool downloading, std::optional<std::string> detail, double progress);
  // A copy of the fields (defaults when the lock is poisoned) with `present` read from disk.
  SearchModelState state() const;
  // Sends the state to the window labelled "main" only.
  void emit(Services& services, const SearchModelState& state) const;

 private:
  struct Fields {
    std::optional<std::string> detail;
    double progress = 0.0;
    bool downloading = false;
  };

  // Marks a download as started unless one runs already (or the lock is poisoned); true when it did.
  bool begin_download();
  void download(Services& services, const std::string& base_address, const std::stop_token& stop);
  void restart_search(Services& services);

  SearchModelOptions options_;
  base::Guarded<Fields> fields_;
  // The check threads: finished ones are joined as the next starts, all of them at stop_checks.
  base::ThreadGroup checks_;
};

}  // namespace corvalune::search::model
