/*
 * Ties live translation to the application's start, recordings and exit. build_lifecycle gathers
 * the shared services and fills the model's preparation hooks, create_translation supplies the
 * manager and subscribes to recordings, and at exit a stop request comes before the join. The
 * hooks and the recording follower refer to the one Services object inside Lifecycle, which must
 * therefore outlive their use.
 */
#include "translation/component.h"

#include "language_model/commands.h"
#include "recording_events/observer.h"
#include "shell/shell.h"

namespace corvalune::translation {
namespace {

// Live translation starts over with each recording.
class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  explicit RecordingFollower(Services& translation) : translation_(translation) {}
  // The call inside needs its namespace: unqualified, the name would find this member function and
  // not the free function.
  void recording_started(recording_events::RecordingStart&) override {
    translation::recording_started(translation_);
  }

 private:
  Services& translation_;
};

}  // namespace

// The model's preparation tells translation when it waits and when the model is ready: the language
// model, built first, shares the hooks and translation fills them over its own services.
Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, bridge, store, recordings, preparation] =
      TRY((shared.take<shell::ShellRef, base::Slot<language_model::LanguageModelBridge>,
                       base::Slot<store::StoreHandle>, recording_events::RecordingObservers,
                       language_model::PreparationHooks>()));
  auto lifecycle = std::make_unique<Lifecycle>(shell, bridge, store, recordings);
  // The lifecycle lives on the heap, so this reference stays valid when the owning pointer is
  // returned. The three hooks below capture it.
  Services& services = lifecycle->services;
  preparation.resume_when_model_ready = [&services] { resume_when_model_ready(services); };
  preparation.show_setup_message = [&services](const std::string& message) {
    show_setup_message(services, message);
  };
  preparation.preparation_started = [&services] { enter_preparation_setup(services); };
  return lifecycle;
}

void provide_services(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.services);
}

Result<void> create_translation(Lifecycle& lifecycle) {
  Services& services = lifecycle.services;
  // The manager goes into its slot before the subscription, so a recording that starts straight
  // afterwards already finds it.
  services.translation.set(std::make_shared<Translation>());
  // Lifecycle's constructor always sets this pointer; the test covers a Services without
  // recordings to follow.
  if (services.recordings) follow_recordings(*services.recordings, services);
  return ok();
}

void follow_recordings(recording_events::RecordingObservers& recordings, Services& services) {
  // The follower keeps a reference to the services, so they must outlive its subscription.
  recordings.subscribe(std::make_shared<RecordingFollower>(services));
}

Result<void> restore_translation(Lifecycle& lifecycle, const base::StartContext&) {
  restore_language(lifecycle.services);
  return ok();
}

void request_translation_stop(Lifecycle& lifecycle) {
  Services& services = lifecycle.services;
  // An empty slot means there is no manager to stop. Otherwise the manager passes ids to the
  // callback, which cancels their model requests through the same function that a language change
  // uses.
  if (auto translation = services.translation.get())
    translation->request_stop([&services](const std::string& id) { cancel_model_requests(services, id); });
}

void join_translation(Lifecycle& lifecycle) {
  // This adds no stop request of its own, so request_translation_stop has to come first.
  if (auto translation = lifecycle.services.translation.get()) translation->join();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_translation_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::translation
