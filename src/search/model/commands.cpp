/*
 * Answers search_model_state with a JSON snapshot that the manager builds afresh for each call, so
 * nothing is cached here.
 */
#include "search/model/commands.h"

#include "command/args.h"
#include "search/model/manager.h"

namespace corvalune::search::model {
namespace {

Result<command::CommandValue> search_model_state_command(base::Slot<SearchModelManager>& slot,
                                                         const command::CommandCall& call) {
  // The slot is read at call time, not at installation; when require fails, its error is returned
  // and no state is read.
  auto manager = TRY(command::require(slot, call, "manager"));
  return command::CommandValue{manager->state().serialize()};
}

}  // namespace

Result<void> install_search_model_commands(command::Registrar& registrar,
                                           base::Slot<SearchModelManager>& manager) {
  return command::install(registrar, manager, {{"search_model_state", search_model_state_command}});
}

}  // namespace corvalune::search::model
