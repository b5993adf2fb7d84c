#include "translation/component.h"

#include "recording_events/observer.h"

namespace corvalune::translation {
namespace {

// Live translation starts over with each recording.
class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  explicit RecordingFollower(Services& translation) : translation_(translation) {}
  void recording_started(recording_events::RecordingStart&) override {
    translation::recording_started(translation_);
  }

 private:
  Services& translation_;
};

}  // namespace

Result<void> create_translation(Services& services) {
  services.translation.set(std::make_shared<Translation>());
  if (services.recordings) follow_recordings(*services.recordings, services);
  return ok();
}

void follow_recordings(recording_events::RecordingObservers& recordings, Services& services) {
  recordings.subscribe(std::make_shared<RecordingFollower>(services));
}

Result<void> restore_translation(Services& services, const base::StartContext&) {
  restore_language(services);
  return ok();
}

void request_translation_stop(Services& services) {
  if (auto translation = services.translation.get())
    translation->request_stop([&services](const std::string& id) { cancel_model_requests(services, id); });
}

void join_translation(Services& services) {
  if (auto translation = services.translation.get()) translation->join();
}

}  // namespace corvalune::translation
