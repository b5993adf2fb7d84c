#include "history_transfer/history_commands.h"

#include "command/args.h"
#include "history_transfer/history_export.h"
#include "history_transfer/history_import.h"
#include "store/store_handle.h"

namespace corvalune::history_transfer {
namespace {

Result<command::CommandValue> export_history_command(Services& services, const command::CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  return command::CommandValue{TRY(export_history(services, *store))};
}

Result<command::CommandValue> import_history_command(Services& services, const command::CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  return command::CommandValue{TRY(import_history(services, *store))};
}

}  // namespace

Result<void> install_history_commands(command::Registrar& registrar, Services& services) {
  return command::install_coded(
      registrar, services,
      {{"export_history", export_history_command}, {"import_history", import_history_command}});
}

}  // namespace corvalune::history_transfer
