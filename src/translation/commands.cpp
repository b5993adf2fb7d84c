/*
 * Answers the page's translation commands with the manager's state as compact JSON. A language
 * change saves the setting, switches the manager, cancels the model requests that the switch hands
 * back and, unless translation is now off, checks the model and starts again. Errors up to the
 * save leave the manager untouched; a failed model check is reported after the new language is
 * already saved and set.
 */
#include "translation/commands.h"

#include <exception>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "command/args.h"
#include "language_model/bridge.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "translation/texts.h"

namespace corvalune::translation {
namespace {

using command::CommandCall;
using command::CommandValue;

CommandValue state_value(Translation& translation) {
  return CommandValue{base::json::to_compact_string(translation.manager().snapshot().to_json())};
}

// The argument: a code from the table, or null (or absent) for off. Anything else is the shell's
// argument error, before anything changes.
Result<std::optional<std::size_t>> read_language(const CommandCall& call) {
  const command::Args args(call);
  const auto code = TRY(args.optional_string("language"));
  // Success with an empty optional means off, which keeps it distinct from a failed read.
  if (!code) return std::optional<std::size_t>{};
  if (auto language = find_language(*code)) return language;
  std::string expected;
  // The expected codes are listed from the table itself, so the message follows it when a language
  // is added.
  for (const Language& language : kLanguages) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", language.code);
  }
  return fail(command::invalid_args_text(
      call.name, "language", fmt::format("unknown variant `{}`, expected one of {}", *code, expected)));
}

Result<CommandValue> translation_state(Services& services, const CommandCall& call) {
  auto translation = TRY(command::require(services.translation, call, "translation"));
  return state_value(*translation);
}

Result<CommandValue> set_translation_language(Services& services, const CommandCall& call) {
  const std::optional<std::size_t> language = TRY(read_language(call));
  // All the slots are looked up before the save, so an absent one refuses the command without
  // leaving a changed setting behind.
  auto translation = TRY(command::require(services.translation, call, "translation"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  auto store = TRY(store::require_open(services.store));
  // The row holds the code and not the index, which would change its meaning if the table were
  // reordered.
  TRY(store::save_setting(*store, kLanguageSetting, language ? kLanguages[*language].code : "off"));

  // The argument is evaluated first: the manager switches language, and what it returns is then
  // cancelled.
  cancel_model_requests(services, translation->manager().set_language(language));
  if (!language) {
    report_workload(services);
    return state_value(*translation);
  }
  // An exception from the refresh becomes an ordinary command error here. The calls after this
  // block are outside the try.
  try {
    (void)bridge->refresh_status();
  } catch (const std::exception& error) {
    return fail(uncoded, std::string(kCheckModelPrefix) + error.what());
  }
  sync_from_recording(services);
  preload_model(services);
  start(services);
  // The state is read again at the end, so the reply reflects what the calls above changed.
  return state_value(*translation);
}

}  // namespace

Result<void> install_translation_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"translation_state", translation_state},
                           {"set_translation_language", set_translation_language}});
}

}  // namespace corvalune::translation
