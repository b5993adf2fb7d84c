/*
 * Carries out the page's dictation commands: handlers read their arguments, check what they need,
 * then change a setting or write a command to the capture service. Those that change a setting
 * answer with a fresh state record, so the page sees the result. A start claims the single session
 * before it writes to the service and gives it back if the write fails; stops and cancels leave
 * the session to the service's own events. A composer dictation carries a token from the page,
 * which the finish command and the auto-stop compare before they act.
 */
#include "dictation/commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "command/args.h"
#include "dictation/texts.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::dictation {
namespace {

using command::CommandCall;
using command::CommandValue;

constexpr std::size_t kTokenMin = 8;
constexpr std::size_t kTokenMax = 80;

CommandValue state_value(Services& services) {
  return CommandValue{state_json(services)};
}

Result<std::shared_ptr<Dictation>> require_dictation(Services& services, const CommandCall& call) {
  return command::require(services.dictation, call, "dictation");
}

// Characters are compared with ASCII ranges, so the locale plays no part: "abc-123" (7 characters)
// is too short, "abc-1234" (8) passes, "abc_1234" fails on the underscore.
bool valid_token(std::string_view token) {
  if (token.size() < kTokenMin || token.size() > kTokenMax) return false;
  return std::ranges::all_of(token, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<CommandValue> dictation_state(Services& services, const CommandCall&) {
  return state_value(services);
}

Result<CommandValue> set_dictation_enabled(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const bool enabled = TRY(args.boolean("enabled"));
  auto store = TRY(store::require_open(services.store));
  // Saved before the watch changes, so a failed save leaves the watch as it was. A watch that
  // can't start neither undoes the setting nor fails the command.
  TRY(store::save_setting(*store, kEnabledSetting, enabled ? "on" : "off"));
  if (enabled) {
    base::ignore_failure(start_hotkey_watch(services), "the state's watching member tells the page");
  } else {
    stop_hotkey_watch(services);
  }
  return state_value(services);
}

Result<CommandValue> set_dictation_hotkey(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string hotkey = TRY(args.string("hotkey"));
  const auto choice = std::ranges::find(kHotkeys, hotkey);
  if (choice == kHotkeys.end()) return fail(uncoded, hotkey + std::string(kCannotDictateSuffix));
  auto store = TRY(store::require_open(services.store));
  TRY(store::save_setting(*store, kHotkeySetting, *choice));
  return state_value(services);
}

// With no open store the saving is skipped and the command still answers with the state; the watch
// starts only if dictation is switched on.
Result<CommandValue> request_dictation_accessibility(Services& services, const CommandCall&) {
  // Nothing to ask on this desktop: access to the display is the permission. The question counts as asked.
  if (auto store = services.store.get(); store && store->is_open()) {
    base::ignore_failure(store::save_setting(*store, kPermissionSetting, "on"),
                         "asking again changes nothing");
  }
  if (load_setting(services)) {
    base::ignore_failure(start_hotkey_watch(services), "the state's watching member tells the page");
  }
  return state_value(services);
}

command::CommandResult open_dictation_accessibility_settings(Services&, const CommandCall& call) {
  // Read only so that a malformed argument is reported first; the command then fails whatever the
  // pane.
  const command::Args args(call);
  (void)TRY(args.optional_string("pane"));
  return fail(uncoded, base::sentence(kPrivacySettingsFailed, kNoPrivacyPane));
}

// The setting and the display are checked before the session is claimed, so these refusals have
// nothing to give back.
Result<CommandValue> start_dictation(Services& services, const CommandCall& call) {
  auto dictation = TRY(require_dictation(services, call));
  if (!load_setting(services)) return fail(refusal(kSwitchedOff, kSwitchedOffCode));
  if (!desktop_input_available()) return fail(refusal(kNeedsAccessibility, kNeedsDisplayCode));
  TRY(dictation->begin_session(Session::Kind::system));
  if (auto sent = send_start(services); !sent) {
    // Without this the session would stay claimed and later starts would be refused as already
    // active.
    dictation->end_session();
    return fail(sent.error());
  }
  return CommandValue{};
}

// Stops a composer dictation the page forgot (its window went away without finishing it), unless the
// decode has begun or another dictation owns the session by then.
void start_composer_auto_stop(Services& services, const std::shared_ptr<Dictation>& dictation,
                              std::string token) {
  const auto deadline = Dictation::deadline_after(dictation->timings().composer_auto_stop);
  dictation->spawn("dictation-autostop",
                   [&services, dictation, deadline, token = std::move(token)](std::stop_token stop) {
                     if (!Dictation::wait_until(stop, deadline)) return;
                     const auto session = dictation->session();
                     if (!session) return;
                     // The session may have changed during the wait. If the dictation with token A
                     // has finished and one with token B now runs, A's timer finds another route
                     // and leaves B alone.
                     const bool owned = session->kind == Session::Kind::composer && session->route == token;
                     if (owned && !dictation->decoding) {
                       base::ignore_failure(send_stop(services), "the service's own end closes the session");
                     }
                   });
}

// Unlike a system start, this checks neither the setting nor the display; the token must pass
// before it becomes the session's route.
Result<CommandValue> start_composer_dictation(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string token = TRY(args.string("token"));
  auto dictation = TRY(require_dictation(services, call));
  if (!valid_token(token)) return fail(refusal(kInvalidRequest, kInvalidRequestCode));
  TRY(dictation->begin_session(Session::Kind::composer, token));
  if (auto sent = send_start(services); !sent) {
    dictation->end_session();
    return fail(sent.error());
  }
  start_composer_auto_stop(services, dictation, token);
  return CommandValue{};
}

Result<CommandValue> finish_composer_dictation(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string token = TRY(args.string("token"));
  const bool cancel = TRY(args.boolean("cancel"));
  auto dictation = TRY(require_dictation(services, call));
  const auto session = dictation->session();
  if (!session) return fail(uncoded, std::string(kUnavailable));
  // A late finish for a dictation that has ended or given way to another counts as success and
  // must not touch the current session.
  if (session->kind != Session::Kind::composer || session->route != token) return CommandValue{};
  // A cancel goes out even during the final decode, while a plain finish then sends nothing, as
  // the decode it would lead to has begun.
  if (cancel) {
    TRY(send_cancel(services));
  } else if (!dictation->decoding) {
    TRY(send_stop(services));
  }
  return CommandValue{};
}

// Sent whatever the session's kind, with no token compared; the session itself isn't changed here.
Result<CommandValue> stop_dictation(Services& services, const CommandCall&) {
  TRY(send_stop(services));
  return CommandValue{};
}

Result<CommandValue> cancel_dictation(Services& services, const CommandCall&) {
  TRY(send_cancel(services));
  return CommandValue{};
}

}  // namespace

// The settings pane handler goes in by a call of its own; if that fails, the other nine are not
// installed.
Result<void> install_dictation_commands(command::Registrar& registrar, Services& services) {
  TRY(command::install(registrar, services,
                       {{"open_dictation_accessibility_settings", open_dictation_accessibility_settings}}));
  return command::install(registrar, services,
                          {{"dictation_state", dictation_state},
                           {"set_dictation_enabled", set_dictation_enabled},
                           {"set_dictation_hotkey", set_dictation_hotkey},
                           {"request_dictation_accessibility", request_dictation_accessibility},
                           {"start_dictation", start_dictation},
                           {"start_composer_dictation", start_composer_dictation},
                           {"finish_composer_dictation", finish_composer_dictation},
                           {"stop_dictation", stop_dictation},
                           {"cancel_dictation", cancel_dictation}});
}

}  // namespace corvalune::dictation
