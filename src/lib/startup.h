#pragma once
// The services' life: the one-time set-up that runs when the event loop is ready (the storage phase, the
// state phase and the service phase, as one ordered list of named steps) and, at exit, its undoing in
// the reverse order. A new service adds its row in its place.

#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "storage_startup/failure.h"
#include "store/open_error.h"

namespace corvalune::lib {

struct Services;

// Runs the whole sequence on the main thread. A storage failure sets the start-up gate and still
// succeeds; the only failure returned is the tray's.
Result<void> setup_app(Services& services);

// At exit: every service in the reverse order of start-up, first asked to take no new work, then
// stopped.
void stop_services(Services& services);

// Stops start-up on a storage failure (storage_startup::block_startup): the gate is set, the windows
// hidden, and the failure dialog ends the process once it is closed.
void block_startup(Services& services, const std::string& failure,
                   std::optional<storage_startup::StorageFailureKind> known = std::nullopt);
// The same for the store's own open failure, which carries its kind and schema version.
void block_startup(Services& services, const store::OpenError& failure);

}  // namespace corvalune::lib
