#include "history_transfer/history_commands.h"

#include "command/args.h"
#include "history_transfer/failure.h"
#include "history_transfer/history_export.h"
#include "history_transfer/history_import.h"
#include "store/store_handle.h"

namespace corvalune::history_transfer {
namespace {

command::CommandResult answer(Result<std::string, HistoryError> result) {
  if (!result) return std::unexpected(command_error(std::move(result).error()));
  return command::CommandValue{std::move(result).value()};
}

command::CommandResult export_history_command(Services& services, const command::CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  return answer(export_history(services, *store));
}

command::CommandResult import_history_command(Services& services, const command::CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  return answer(import_history(services, *store));
}

}  // namespace

Result<void> install_history_commands(command::Registrar& registrar, Services& services) {
  return command::install(
      registrar, services,
      {{"export_history", export_history_command}, {"import_history", import_history_command}});
}

}  // namespace corvalune::history_transfer
