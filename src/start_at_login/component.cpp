/*
 * The system's login entry and the stored setting are kept in step from two sides. At start the
 * stored choice is applied to the system; when the page changes it, the system is changed first
 * and the setting saved afterwards. Both commands answer with the state the system reports. The
 * lifecycle only refers to the shell and the store slot, so both must outlive it.
 */
#include "start_at_login/component.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "command/args.h"
#include "command/handler.h"
#include "shell/shell.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::start_at_login {
namespace {

using command::CommandCall;
using command::CommandValue;

constexpr std::string_view kSettingKey = "open_at_login";

Result<CommandValue> enabled_reply(bool enabled) {
  nlohmann::ordered_json reply;
  reply["enabled"] = enabled;
  return CommandValue{reply.dump()};
}

bool registered(Lifecycle& lifecycle) {
  // A failed query counts as not registered, so the page gets an answer instead of an error.
  return lifecycle.shell().autostart_enabled().value_or(false);
}

// Whether the system starts the application at login, as it says.
Result<CommandValue> open_at_login(Lifecycle& lifecycle, const CommandCall&) {
  return enabled_reply(registered(lifecycle));
}

// The system's refusal is answered and the stored choice stays.
Result<CommandValue> set_open_at_login(Lifecycle& lifecycle, const CommandCall& call) {
  const bool enabled = TRY(command::Args(call).boolean("enabled"));
  // If a later step fails, the command returns that error with the system already changed and the
  // setting not updated; the next start goes by the setting.
  TRY(enabled ? lifecycle.shell().enable_autostart() : lifecycle.shell().disable_autostart());
  auto store = TRY(store::require_open(lifecycle.store, store::kNotOpen));
  TRY(store::save_setting(*store, kSettingKey, enabled ? "on" : "off"));
  // The system is asked again instead of echoing the request, so the reply shows what took effect.
  return enabled_reply(registered(lifecycle));
}

}  // namespace

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, store] = TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{.shell = shell, .store = store});
}

Result<void> apply_stored_choice(Lifecycle& lifecycle, const base::StartContext&) {
  const auto stored = store::setting_or_none(lifecycle.store, kSettingKey);
  // A missing setting does not equal "off" and falls through to registration.
  if (stored == "off") {
    if (auto disabled = lifecycle.shell().disable_autostart(); !disabled) {
      fmt::print(stderr, "[corvalune] turn start at login off: {}\n", disabled.error().text());
    }
    return ok();
  }
  // Registration is repeated even when "on" is stored, which restores an entry that has since
  // disappeared.
  const bool now_registered = lifecycle.shell().enable_autostart().has_value();
  // After a failed registration nothing is written, so a first start that fails leaves the choice
  // open and the next one tries again.
  if (stored == "on" || !now_registered) return ok();
  if (auto store = lifecycle.store.get(); store && store->is_open()) {
    base::ignore_failure(store::save_setting(*store, kSettingKey, "on"),
                         "the setting is written again at the next start");
  }
  return ok();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return command::install(registrar, lifecycle,
                          {{"open_at_login", open_at_login}, {"set_open_at_login", set_open_at_login}});
}

}  // namespace corvalune::start_at_login
