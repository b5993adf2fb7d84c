/*
 * Binds command names to handlers that read their arguments, call the matching application
 * function and answer with serialized text or an empty value. TRY returns the first error from a
 * handler at once, so a bad argument ends the command before anything is changed. Changing the
 * interface language touches the settings row, the shared state and the surfaces, in that order;
 * reading it uses the shared state alone.
 */
#include "lib/shell_commands.h"

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "lib/app_commands.h"
#include "lib/command_dispatch.h"
#include "lib/component.h"
#include "lib/services.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/surfaces_source.h"
#include "ui_language/ui_language.h"
#include "updates/component.h"

namespace corvalune::lib {
namespace {

using command::Args;

CommandValue json_value(const nlohmann::json& value) {
  // The result is JSON text, not the bare value: a string abc leaves as "abc" with its quotes.
  // dump throws when a string is not valid UTF-8.
  return {value.dump()};
}

Result<CommandValue> set_ui_language_command(Services& services, const CommandCall& call) {
  Args args(call);
  const std::string text = TRY(args.string("preference"));
  auto preference = ui_language::parse_preference(text);
  if (!preference) {
    // An argument that is a string but not a known preference is reported under the command's and
    // the argument's names, before any state is looked up.
    return fail(command::invalid_args_text(call.name, "preference", preference.error().text()));
  }
  auto state = TRY(command::require(services.ui_language, call, "state"));
  // Both the state and the store are obtained before the first write, so the lack of either ends
  // the command with nothing changed.
  auto store = TRY(command::require(services.store, call, "store"));
  // Saved before the running state changes: if the write fails, the command returns here and the
  // old preference stays in force, in step with the stored row.
  TRY(store::save_setting(*store, "ui_language", ui_language::preference_text(*preference)));
  state->set_preference(*preference);
  // Comes after set_preference, so the surfaces are refreshed when the new preference is already
  // in place.
  ui_language::apply(TRY(ModuleLine<updates::kSurfacesModule>::view(services))->source());
  // The answer has the same form as that of the ui_language command, so a caller can use the new
  // state without asking again.
  return CommandValue{state->serialize()};
}

}  // namespace

Result<void> install_shell_commands(command::Registrar& registrar, Services& services) {
  // The names here and in kShellCommands are the same set, though in a different order; a command
  // added or renamed in one has to be changed in the other too.
  return command::install(registrar, services,
                          {
                              {"set_window_mode",
                               [](Services& app, const CommandCall& call) -> Result<CommandValue> {
                                 const bool compact = TRY(Args(call).boolean("compact"));
                                 TRY(set_window_mode(app, compact));
                                 return CommandValue{};
                               }},
                              {"ui_theme",
                               [](Services& app, const CommandCall&) -> Result<CommandValue> {
                                 return json_value(ui_theme(app));
                               }},
                              {"set_ui_theme",
                               [](Services& app, const CommandCall& call) -> Result<CommandValue> {
                                 const std::string theme = TRY(Args(call).string("theme"));
                                 // Only the presence of a string is checked here; whether it names
                                 // a usable theme is left to set_ui_theme, whose error becomes the
                                 // command's.
                                 TRY(set_ui_theme(app, theme));
                                 return CommandValue{};
                               }},
                              {"accent_color",
                               [](Services& app, const CommandCall&) -> Result<CommandValue> {
                                 return json_value(accent_color(app));
                               }},
                              {"set_accent_color",
                               [](Services& app, const CommandCall& call) -> Result<CommandValue> {
                                 const std::string accent = TRY(Args(call).string("accent"));
                                 TRY(set_accent_color(app, accent));
                                 return CommandValue{};
                               }},
                              {"open_legal_page",
                               [](Services& app, const CommandCall& call) -> Result<CommandValue> {
                                 const std::string page = TRY(Args(call).string("page"));
                                 TRY(open_legal_page(app, page));
                                 return CommandValue{};
                               }},
                              {"quit_app",
                               [](Services& app, const CommandCall&) -> Result<CommandValue> {
                                 // Gives no result to check, so this command answers with an empty
                                 // value whenever the call returns.
                                 quit_app(app);
                                 return CommandValue{};
                               }},
                              {"ui_language",
                               [](Services& app, const CommandCall& call) -> Result<CommandValue> {
                                 auto state = TRY(command::require(app.ui_language, call, "state"));
                                 return CommandValue{state->serialize()};
                               }},
                              {"set_ui_language", set_ui_language_command},
                          });
}

}  // namespace corvalune::lib
