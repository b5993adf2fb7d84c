/*
 * Answers the two page commands that read and change the troubleshooting-audio choice. Both take
 * the state from its slot and end in the same one-field JSON reply, and the first failure on the
 * way is returned instead of it.
 */
#include "recording_privacy/commands.h"

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "recording_privacy/recording_privacy.h"
#include "store/store_handle.h"

namespace corvalune::recording_privacy {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

CommandValue privacy_reply(bool save_troubleshooting_audio) {
  nlohmann::ordered_json reply;
  reply["saveTroubleshootingAudio"] = save_troubleshooting_audio;
  return {reply.dump()};
}

Result<CommandValue> recording_privacy_command(CommandServices& view, const CommandCall& call) {
  auto state = TRY(command::require(view.state, call, "state"));
  return privacy_reply(TRY(state->save_troubleshooting_audio()));
}

// The argument is read before either slot is asked for, so a malformed call changes nothing. The
// reply carries the value the state returns after saving, which makes it a confirmation rather
// than an echo of the request.
Result<CommandValue> set_save_troubleshooting_audio_command(CommandServices& view, const CommandCall& call) {
  const bool enabled = TRY(Args(call).boolean("enabled"));
  auto state = TRY(command::require(view.state, call, "state"));
  auto store = TRY(command::require(view.store, call, "store"));
  return privacy_reply(TRY(state->set_save_troubleshooting_audio(*store, enabled)));
}

}  // namespace

Result<void> install_privacy_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {
                              {"recording_privacy", recording_privacy_command},
                              {"set_save_troubleshooting_audio", set_save_troubleshooting_audio_command},
                          });
}

}  // namespace corvalune::recording_privacy
