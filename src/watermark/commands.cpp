/*
 * Turns the page's requests into calls on the shared watermark state and answers with the
 * resulting view as JSON text. A failed step ends its handler through TRY, leaving earlier steps
 * done. The view also goes out as an event when something was changed: set_enabled sends it
 * itself, while the install and remove handlers send their own.
 */
#include "watermark/commands.h"

#include "command/args.h"

namespace corvalune::watermark {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> answer(const WatermarkView& view) {
  return CommandValue{view.to_json()};
}

Result<CommandValue> watermark_state(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "watermark"));
  return answer(TRY(run_library_command(services, *state, "status")));
}

Result<CommandValue> setup_watermark(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "watermark"));
  const WatermarkView view = TRY(run_library_command(services, *state, "install"));
  emit_view(services, view);
  return answer(view);
}

Result<CommandValue> set_watermark_enabled(Services& services, const CommandCall& call) {
  // Read before anything else, so a call without a usable flag changes nothing.
  const bool enabled = TRY(command::Args(call).boolean("enabled"));
  auto state = TRY(command::require(services.state, call, "watermark"));
  return answer(TRY(set_enabled(services, *state, enabled)));
}

Result<CommandValue> remove_watermark_camera(Services& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "watermark"));
  // Switching off comes first: it saves the choice and runs a refresh with active false before the
  // camera is removed. If the library can't remove it, the answer is still a view carrying that
  // status, and the choice stays off.
  TRY(set_enabled(services, *state, false));
  const WatermarkView view = TRY(run_library_command(services, *state, "remove"));
  emit_view(services, view);
  return answer(view);
}

}  // namespace

Result<void> install_watermark_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"watermark_state", watermark_state},
                           {"set_watermark_enabled", set_watermark_enabled},
                           {"setup_watermark", setup_watermark},
                           {"remove_watermark_camera", remove_watermark_camera}});
}

}  // namespace corvalune::watermark
