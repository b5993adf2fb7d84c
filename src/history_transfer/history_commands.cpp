#include "history_transfer/history_commands.h"

#include "history_transfer/history_export.h"
#include "history_transfer/history_import.h"
#include "lib/command_args.h"
#include "lib/command_dispatch.h"
#include "store/store_handle.h"

namespace corvalune::history_transfer {

Result<void> install_history_commands(lib::Dispatcher& dispatcher) {
  TRY(dispatcher.set_handler("export_history",
                             [](lib::App& app, const lib::CommandCall& call) -> Result<lib::CommandValue> {
                               auto store = TRY(lib::require_state<store::StoreHandle>(app, call, "store"));
                               return lib::CommandValue{TRY(export_history(app, *store))};
                             }));
  TRY(dispatcher.set_handler("import_history",
                             [](lib::App& app, const lib::CommandCall& call) -> Result<lib::CommandValue> {
                               auto store = TRY(lib::require_state<store::StoreHandle>(app, call, "store"));
                               return lib::CommandValue{TRY(import_history(app, *store))};
                             }));
  return ok();
}

}  // namespace corvalune::history_transfer
