/*
 * Answers the page's requests to read or switch the model download source. A read goes straight to
 * the shared state. A switch parses its argument, asks the capture service whether it may happen
 * now, has the state save and adopt the choice, and then lets the capture service apply it. Both
 * commands build their reply in one helper, so the page gets the same shape from either.
 */
#include "model_download_source/commands.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/args.h"
#include "model_download_source/model_download_source.h"
#include "store/store_handle.h"

namespace corvalune::model_download_source {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

CommandValue download_source_reply(ModelDownloadSource source) {
  nlohmann::ordered_json reply;
  reply["source"] = source_text(source);
  reply["chinaMirrorAvailable"] = true;
  return {reply.dump()};
}

Result<CommandValue> model_download_source_command(CommandServices& services, const CommandCall& call) {
  auto state = TRY(command::require(services.state, call, "state"));
  return download_source_reply(TRY(state->source()));
}

Result<CommandValue> set_model_download_source_command(CommandServices& services, const CommandCall& call) {
  const std::string text = TRY(Args(call).string("source"));
  auto requested = parse_source(text);
  if (!requested) {
    // Parsing comes before the state and store are looked up, so an unknown source fails with this
    // message even if one of them is unavailable.
    return fail(command::invalid_args_text(call.name, "source", requested.error().text()));
  }
  auto state = TRY(command::require(services.state, call, "state"));
  auto store = TRY(command::require(services.store, call, "store"));
  // The hook may still be unset, and calling an empty std::function throws, hence the test. Asking
  // before set_source leaves row and state untouched on refusal; a request for the source already
  // in use can be refused too.
  if (services.capture.refusal) {
    if (auto refused = services.capture.refusal()) return fail(uncoded, std::move(*refused));
  }
  const auto change = TRY(state->set_source(*store, *requested));
  // A failed restart leaves no capture service running: the caller hears it rather than a plain success.
  if (change.saved && services.capture.apply_saved) {
    // By now the choice is saved and in use, and a failure here does not roll it back.
    if (auto applied = services.capture.apply_saved(); !applied) {
      fmt::print(stderr, "[corvalune] apply model download source: {}\n", applied.error().text());
      return fail(applied.error());
    }
  }
  return download_source_reply(change.source);
}

}  // namespace

Result<void> install_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {
                              {"model_download_source", model_download_source_command},
                              {"set_model_download_source", set_model_download_source_command},
                          });
}

}  // namespace corvalune::model_download_source
