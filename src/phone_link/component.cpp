#include "phone_link/component.h"

namespace corvalune::phone_link {

Result<void> follow_capture(Services& services) {
  follow_recordings(services);
  return ok();
}

Result<void> start_phone_link(Services& services, const base::StartContext& context) {
  create_phone_link(services, context.data_dir);
  return ok();
}

void stop_phone_link(Services& services) {
  shutdown(services);
}

}  // namespace corvalune::phone_link
