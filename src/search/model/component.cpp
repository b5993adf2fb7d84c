/*
 * Ties the search model check to recording starts and to the application's start and exit.
 * build_lifecycle collects references from the registry and subscribes a follower, which needs
 * only the slot, not a manager in it. create_manager fills that slot, and stop_checks ends the
 * checks the manager still runs.
 */
#include "search/model/component.h"

#include "base/environment.h"
#include "recording_events/observer.h"

namespace corvalune::search::model {
namespace {

// The search model check runs after a recording starts, as it does beside each launch of the capture
// service: a model missing since then is installed.
class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  RecordingFollower(base::Slot<SearchModelManager>& manager, Services services)
      : manager_(manager), services_(services) {}
  void recording_started(recording_events::RecordingStart& start) override;

 private:
  base::Slot<SearchModelManager>& manager_;
  Services services_;
};

void RecordingFollower::recording_started(recording_events::RecordingStart&) {
  // An empty slot means no check for this recording. The check's thread keeps a reference to
  // services_, so this follower must live until stop_checks has joined that thread.
  if (auto manager = manager_.get()) manager->start_check(services_);
}

}  // namespace

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [manager, embedder, environment, data_folder] =
      TRY((shared.take<base::Slot<SearchModelManager>, search::embedding::Embedder, base::Environment,
                       base::DataFolder>()));
  auto [shell, store, download_source, observers] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>,
                       base::Slot<model_download_source::ModelDownloadSourceState>,
                       recording_events::RecordingObservers>()));
  auto lifecycle = std::unique_ptr<Lifecycle>(new Lifecycle{
      .manager = manager, .embedder = embedder, .environment = environment, .data_folder = data_folder});
  Services checks{
      .shell = shell, .store = store, .download_source = download_source, .environment = environment};
  // The follower is bound to the slot rather than to the Lifecycle, so it finds whichever manager
  // is set when a recording starts.
  observers.subscribe(std::make_shared<RecordingFollower>(lifecycle->manager, checks));
  return lifecycle;
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_search_model_commands(registrar, lifecycle.manager);
}

Result<void> create_manager(Lifecycle& lifecycle, const base::StartContext&) {
  SearchModelOptions options;
  // An empty path leaves data_dir unset; a check then reports the missing folder as its detail and
  // downloads nothing.
  if (!lifecycle.data_folder.path.empty()) options.data_dir = lifecycle.data_folder.path;
  options.probe.inherited = lifecycle.environment.entries();
  lifecycle.manager.set(std::make_shared<SearchModelManager>(lifecycle.embedder, std::move(options)));
  return ok();
}

void stop_checks(Lifecycle& lifecycle) {
  // Blocks until the running checks have ended; the stop request also aborts a transfer in
  // progress.
  if (auto manager = lifecycle.manager.get()) manager->stop_checks();
}

}  // namespace corvalune::search::model
