/*
 * Lets the page read and replace the custom vocabulary through two commands that share one reply
 * format. Each handler fetches its slots, calls the state and writes the returned snapshot as
 * JSON, stopping at the first error. Limits and clean-up belong to the state, so the code here
 * passes terms on as they came.
 */
#include "transcription_vocabulary/commands.h"

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "store/store_handle.h"
#include "transcription_vocabulary/vocabulary.h"

namespace corvalune::transcription_vocabulary {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

CommandValue vocabulary_reply(const VocabularySnapshot& snapshot) {
  nlohmann::ordered_json reply;
  reply["terms"] = snapshot.terms;
  reply["supported"] = snapshot.supported;
  return {reply.dump()};
}

Result<CommandValue> transcription_vocabulary_command(CommandServices& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "state"));
  return vocabulary_reply(TRY(state->snapshot()));
}

Result<CommandValue> set_transcription_vocabulary_command(CommandServices& services, const CommandCall& call) {
  const auto terms = TRY(Args(call).string_list("terms"));
  auto state = TRY(command::require(services.state, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  // The reply holds the terms as accepted, which may differ from those sent: " API" and "API" come
  // back as the single term "API".
  return vocabulary_reply(TRY(state->set_terms(*store, terms)));
}

}  // namespace

Result<void> install_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {
                              {"transcription_vocabulary", transcription_vocabulary_command},
                              {"set_transcription_vocabulary", set_transcription_vocabulary_command},
                          });
}

}  // namespace corvalune::transcription_vocabulary
