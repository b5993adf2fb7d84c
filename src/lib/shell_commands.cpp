#include "lib/shell_commands.h"

#include <nlohmann/json.hpp>

#include "lib/app.h"
#include "lib/app_commands.h"
#include "lib/command_args.h"
#include "lib/command_dispatch.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

CommandValue json_value(const nlohmann::json& value) { return {value.dump()}; }

Result<CommandValue> enabled_reply(bool enabled) {
  nlohmann::ordered_json reply;
  reply["enabled"] = enabled;
  return CommandValue{reply.dump()};
}

Result<CommandValue> set_ui_language_command(App& app, const CommandCall& call) {
  Args args(call);
  const std::string text = TRY(args.string("preference"));
  auto preference = ui_language::parse_preference(text);
  if (!preference) {
    return fail("invalid args `preference` for command `" + call.name + "`: " + preference.error());
  }
  auto state = TRY(require_state<ui_language::UiLanguageState>(app, call, "state"));
  auto store = TRY(require_state<store::StoreHandle>(app, call, "store"));
  TRY(store::save_setting(*store, "ui_language", ui_language::preference_text(*preference)));
  state->set_preference(*preference);
  ui_language::apply(app);
  return CommandValue{state->serialize()};
}

}  // namespace

Result<void> install_shell_commands(Dispatcher& dispatcher) {
  TRY(dispatcher.set_handler("set_window_mode", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    const bool compact = TRY(Args(call).boolean("compact"));
    TRY(set_window_mode(app, compact));
    return CommandValue{};
  }));
  TRY(dispatcher.set_handler("ui_theme", [](App& app, const CommandCall&) -> Result<CommandValue> {
    return json_value(ui_theme(app));
  }));
  TRY(dispatcher.set_handler("set_ui_theme", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    const std::string theme = TRY(Args(call).string("theme"));
    TRY(set_ui_theme(app, theme));
    return CommandValue{};
  }));
  TRY(dispatcher.set_handler("accent_color", [](App& app, const CommandCall&) -> Result<CommandValue> {
    return json_value(accent_color(app));
  }));
  TRY(dispatcher.set_handler("set_accent_color", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    const std::string accent = TRY(Args(call).string("accent"));
    TRY(set_accent_color(app, accent));
    return CommandValue{};
  }));
  TRY(dispatcher.set_handler("open_at_login", [](App& app, const CommandCall&) -> Result<CommandValue> {
    return enabled_reply(open_at_login(app));
  }));
  TRY(dispatcher.set_handler("set_open_at_login", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    const bool enabled = TRY(Args(call).boolean("enabled"));
    return enabled_reply(TRY(set_open_at_login(app, enabled)));
  }));
  TRY(dispatcher.set_handler("open_legal_page", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    const std::string page = TRY(Args(call).string("page"));
    TRY(open_legal_page(app, page));
    return CommandValue{};
  }));
  TRY(dispatcher.set_handler("quit_app", [](App& app, const CommandCall&) -> Result<CommandValue> {
    quit_app(app);
    return CommandValue{};
  }));
  TRY(dispatcher.set_handler("ui_language", [](App& app, const CommandCall& call) -> Result<CommandValue> {
    auto state = TRY(require_state<ui_language::UiLanguageState>(app, call, "state"));
    return CommandValue{state->serialize()};
  }));
  TRY(dispatcher.set_handler("set_ui_language", set_ui_language_command));
  return ok();
}

}  // namespace corvalune::lib
