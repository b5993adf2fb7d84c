/*
 * Connects two page commands, one that reads the language guide and one that replaces it, to the
 * guide's state. Both handlers end in the same reply builder, so the page gets one JSON shape
 * either way. Any step that fails ends the command with its error; checking and saving the list is
 * left to the state.
 */
#include "transcription_language_guide/commands.h"

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "store/store_handle.h"
#include "transcription_language_guide/language_guide.h"

namespace corvalune::transcription_language_guide {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;
using nlohmann::ordered_json;

// ordered_json writes its keys in the order they are set here, where plain nlohmann::json would
// sort them by name.
CommandValue language_guide_reply(const LanguageGuideSnapshot& snapshot) {
  ordered_json reply;
  reply["languages"] = snapshot.languages;
  reply["supported"] = snapshot.supported;
  // An explicit array keeps the value a list even with no entries; a default-constructed value
  // would be written as null.
  ordered_json options = ordered_json::array();
  for (const auto& option : snapshot.options) {
    ordered_json entry;
    entry["code"] = option.code;
    entry["label"] = option.label;
    options.push_back(std::move(entry));
  }
  reply["options"] = std::move(options);
  return {reply.dump()};
}

Result<CommandValue> transcription_language_guide_command(CommandServices& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "state"));
  return language_guide_reply(TRY(state->snapshot()));
}

Result<CommandValue> set_transcription_language_guide_command(CommandServices& services, const CommandCall& call) {
  // The argument is read before the slots, so a call with an unusable list is answered with the
  // argument's error even if the state is absent too.
  const auto languages = TRY(Args(call).string_list("languages"));
  auto state = TRY(command::require(services.state, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  return language_guide_reply(TRY(state->set_languages(*store, languages)));
}

}  // namespace

Result<void> install_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {
                              {"transcription_language_guide", transcription_language_guide_command},
                              {"set_transcription_language_guide", set_transcription_language_guide_command},
                          });
}

}  // namespace corvalune::transcription_language_guide
