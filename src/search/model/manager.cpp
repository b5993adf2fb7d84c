#include "search/model/manager.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/thread.h"
#include "model_download_source/model_download_source.h"
#include "search/core/model_dir.h"
#include "search/index/index_worker.h"
#include "search/model/download.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::search::model {
namespace {

using core::installed_dir;
using core::is_installed;

namespace fs = std::filesystem;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kNoIndexFolderText = "transcript search index has no data directory";
constexpr std::string_view kDatabaseFileName = "corvalune.db";

// The base address the user's download source selects; the public hub when that state is missing. An
// HF_ENDPOINT in the application's own environment (the variable the capture service reads for the same
// address) replaces it: a mirror of one's own, or a loopback address in tests.
std::string download_base_address(Services& services) {
  if (auto endpoint = services.environment.find("HF_ENDPOINT"); base::is_set(endpoint)) return *endpoint;
  if (auto source = services.download_source.get()) {
    if (auto endpoint = source->endpoint()) return *endpoint;
  }
  return std::string(model_download_source::kHuggingFaceEndpoint);
}

// Probes the index, then starts a worker on it; the worker, or why there is none.
Result<std::unique_ptr<search::index::SearchWorker>> start_checked_worker(const SearchModelOptions& options,
                                                                          const fs::path& index_dir) {
  if (index_dir.empty()) return fail(uncoded, std::string(kNoIndexFolderText));
  const fs::path data_dir = index_dir.parent_path();
  TRY(search::index::probe_and_quarantine(data_dir, options.probe));
  return options.start_worker(data_dir / kDatabaseFileName, index_dir);
}

}  // namespace

std::string SearchModelState::serialize() const {
  nlohmann::ordered_json value;
  value["present"] = present;
  value["downloading"] = downloading;
  value["progress"] = std::isfinite(progress) ? nlohmann::ordered_json(progress) : nlohmann::ordered_json();
  value["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json();
  return value.dump();
}

SearchModelManager::SearchModelManager(search::embedding::Embedder& embedder, SearchModelOptions options)
    : options_(std::move(options)) {
  if (!options_.start_worker) {
    options_.start_worker = [&embedder, data_dir = options_.data_dir](const fs::path& database,
                                                                      const fs::path& index_dir) {
      return search::index::start_worker(database, index_dir, embedder, data_dir);
    };
  }
}

void SearchModelManager::set(bool downloading, std::optional<std::string> detail, double progress) {
  fields_.with_locked([&](Fields& fields) {
    fields.downloading = downloading;
    fields.detail = std::move(detail);
    fields.progress = progress;
  });
}

SearchModelState SearchModelManager::state() const {
  SearchModelState state;
  auto fields = fields_.with_locked_const([](const Fields& held) { return held; });
  state.downloading = fields.downloading;
  state.progress = fields.progress;
  state.detail = std::move(fields.detail);
  state.present = is_installed(options_.data_dir);
  return state;
}

void SearchModelManager::emit(Services& services, const SearchModelState& state) const {
  if (!services.shell.has()) return;
  base::ignore_failure(services.shell().emit(kSearchModelEvent, state.serialize(), kMainWindow),
                       "a page that is gone misses the event");
}

bool SearchModelManager::begin_download() {
  auto began = fields_.with_locked([](Fields& fields) {
    if (fields.downloading) return false;
    fields = Fields{.detail = std::nullopt, .progress = 0.0, .downloading = true};
    return true;
  });
  return began;
}

void SearchModelManager::run(Services& services, std::stop_token stop) {
  // (A timed successful download would count one diagnostic occurrence with its duration bucket here;
  // this build has no telemetry.)
  const bool installed = is_installed(options_.data_dir);
  const std::string base_address =
      options_.base_address ? *options_.base_address : download_base_address(services);
  if (!installed) download(services, base_address, stop);
  if (!stop.stop_requested() && is_installed(options_.data_dir)) restart_search(services);
}

void SearchModelManager::start_check(Services& services) {
  base::ignore_failure(
      checks_.spawn("search-model", [this, &services](std::stop_token stop) { run(services, stop); }),
      "nothing starts once the checks were stopped; without a thread the next start checks again");
}

void SearchModelManager::stop_checks() {
  checks_.stop_and_join();
}

void SearchModelManager::download(Services& services, const std::string& base_address,
                                  const std::stop_token& stop) {
  const auto& data_dir = options_.data_dir;
  if (!data_dir) {
    set(false, std::string(kNoDataDirText), 0.0);
    emit(services, state());
    return;
  }
  // Another thread owns the download that runs already.
  if (!begin_download()) return;
  emit(services, state());

  auto downloaded = download_model(
      base_address, installed_dir(*data_dir),
      [&](double fraction) {
        set(true, std::nullopt, fraction);
        emit(services, state());
      },
      stop);
  if (stop.stop_requested()) {
    set(false, std::nullopt, 0.0);  // quitting: the window is going away, nothing to tell it
    return;
  }
  if (downloaded) {
    set(false, std::nullopt, 1.0);
  } else {
    set(false, downloaded.error().text(), 0.0);
  }
  emit(services, state());
}

// Starts a worker that opens the index with the installed model and puts it in place of the running one.
// Errors are only logged (and kept as the worker's last error).
void SearchModelManager::restart_search(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;

  auto restart = [&]() -> Result<void> {
    auto search_hold = TRY(store->search_lock());
    auto worker = start_checked_worker(options_, store->search_index_dir());
    if (!worker) {
      TRY(store->set_search_error(worker.error().text()));
      return fail(worker.error());
    }
    return store->replace_search_worker(std::move(*worker));
  };
  if (auto restarted = restart(); !restarted) {
    fmt::print(stderr, "[corvalune] transcript search index unavailable: {}\n", restarted.error().text());
  }
}

}  // namespace corvalune::search::model
