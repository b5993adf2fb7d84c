#pragma once
// The application's services for a test that runs start-up: at the end of the scope they are shut down
// as at the application's exit, so the start-up threads and the capture service end before the
// services go, whatever the test did.

#include "lib/run_events.h"
#include "lib/services.h"

namespace corvalune::testing {

struct ScopedServices {
  lib::Services app;
  ~ScopedServices() { lib::shutdown(app); }
};

}  // namespace corvalune::testing
