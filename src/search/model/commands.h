#pragma once
// The settings view's search model command: search_model_state.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::search::model {

class SearchModelManager;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"search_model_state", 3, command::kSync},
};

// Installs search_model_state: the state of the manager in `manager` as its JSON object.
Result<void> install_search_model_commands(command::Registrar& registrar,
                                           base::Slot<SearchModelManager>& manager);

}  // namespace corvalune::search::model
