#pragma once
// The one-time set-up that runs when the event loop is ready: the storage phase, the state phase and
// the service phase, as one ordered list of named steps. Later subsystems add their step in its place.

#include "base/result.h"

namespace corvalune::lib {

class App;

// Runs the whole sequence on the main thread. A storage failure sets the start-up gate and still
// succeeds; the only failure returned is the tray's.
Result<void> setup_app(App& app);

// Sets the start-up gate with a failure text and hides the windows; every command is refused from
// then on.
void block_startup(App& app, const std::string& failure);

}  // namespace corvalune::lib
