#include "search/model/commands.h"

#include "lib/command_args.h"
#include "lib/command_dispatch.h"
#include "search/model/manager.h"

namespace corvalune::search::model {
namespace {

Result<lib::CommandValue> search_model_state_command(lib::App& app, const lib::CommandCall& call) {
  auto manager = TRY(lib::require_state<SearchModelManager>(app, call, "manager"));
  return lib::CommandValue{manager->state().serialize()};
}

}  // namespace

Result<void> install_search_model_commands(lib::Dispatcher& dispatcher) {
  return dispatcher.set_handler("search_model_state", search_model_state_command);
}

}  // namespace corvalune::search::model
