#include "lib/services.h"
#include "lib/startup.h"
#include "storage_startup/startup_stop.h"

namespace corvalune::lib {

Result<void> block_startup(Services& services, const store::OpenError& failure) {
  return storage_startup::block_startup(services.startup_stop, failure);
}

}  // namespace corvalune::lib
