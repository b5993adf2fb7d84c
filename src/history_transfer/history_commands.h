#pragma once

#include "base/result.h"

namespace corvalune::lib {
class Dispatcher;
}

namespace corvalune::history_transfer {

// Installs the handlers of `export_history` and `import_history` (both task commands).
Result<void> install_history_commands(lib::Dispatcher& dispatcher);

}  // namespace corvalune::history_transfer
