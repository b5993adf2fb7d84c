#include "translation/component.h"

namespace corvalune::translation {

Result<void> create_translation(Services& services) {
  services.translation.set(std::make_shared<Translation>());
  return ok();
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
