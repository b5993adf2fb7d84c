#include "dictation/component.h"

namespace corvalune::dictation {

Result<void> start_key_watch(Services& services, const base::StartContext&) {
  if (!load_setting(services) || !desktop_input_available()) return ok();
  base::ignore_failure(start_hotkey_watch(services), "the dictation state tells the page");
  return ok();
}

void stop_dictation(Services& services) {
  if (auto dictation = services.dictation.get()) dictation->stop();
}

}  // namespace corvalune::dictation
