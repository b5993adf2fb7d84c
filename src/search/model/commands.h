#pragma once
// The settings view's search model command: search_model_state.

#include "base/result.h"

namespace corvalune::lib {
class Dispatcher;
}

namespace corvalune::search::model {

// Installs search_model_state: the search model manager's state as its JSON object.
Result<void> install_search_model_commands(lib::Dispatcher& dispatcher);

}  // namespace corvalune::search::model
