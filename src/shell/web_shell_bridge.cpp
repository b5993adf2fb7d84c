// Bridge frames between the pages and the shell (JSON text frames over the page's WebSocket):
//   page -> shell  {"id", "cmd", "args"}                 a command call
//                  {"dialogAnswer": id, "path": text|null}  the shell's dialog overlay was answered
//                  {"focus": true|false}                  the page's window gained or lost focus
//   shell -> page  {"id", "ok": true, "value"} | {"id", "ok": false, "error"[, "code"][, "detail"][,
//   "sentence"]}
//                                                         the answer to a call; a failure a page acts on
//                                                         adds its code (and the service's own words), a
//                                                         message with a number or a name its sentence
//                  {"event", "payload"}                   an event the page subscribed to
//                  {"dialog": {...}} | {"dialogDone": id}  show or remove the dialog overlay; a message
//                                                         dialog may add "level" and "button" (its label)
//                  {"openUrl": address}                   open a web address in a new tab of the browser
// The calling window's label always comes from the connection, never from the frame.

#include <exception>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/json_kept_member.h"
#include "base/sentence.h"
#include "shell/refusals.h"
#include "shell/web_shell_impl.h"

namespace corvalune::shell::web {
namespace {

constexpr std::size_t kMaxCommandName = 256;

std::string failure_frame(const std::string& id_json, const command::CommandError& error) {
  nlohmann::ordered_json frame;
  frame["id"] = nlohmann::ordered_json::parse(id_json);
  frame["ok"] = false;
  frame["error"] = error.message;
  if (!error.code.empty()) frame["code"] = error.code;
  if (!error.detail.empty()) frame["detail"] = error.detail;
  if (error.sentence.has_values()) frame["sentence"] = base::sentence_json(error.sentence);
  return base::json::to_compact_string(frame);
}

std::string answer_frame(const std::string& id_json, bool ok, const std::string& text) {
  if (ok) {
    if (nlohmann::json::accept(text))
      return fmt::format(R"({{"id":{},"ok":true,"value":{}}})", id_json, text);
    return answer_frame(id_json, false, "the command answered with invalid JSON");
  }
  return failure_frame(id_json, command::CommandError(uncoded, text));
}

std::string answer_frame(const std::string& id_json, const command::Reply::Answer& answer) {
  if (answer.ok) return answer_frame(id_json, true, answer.text);
  return failure_frame(id_json, answer.error);
}

const char* kind_name(PendingDialog::Kind kind) {
  switch (kind) {
    case PendingDialog::Kind::open:
      return "open";
    case PendingDialog::Kind::save:
      return "save";
    case PendingDialog::Kind::message:
      return "message";
  }
  return "message";
}

const char* level_name(MessageDialog::Kind level) {
  switch (level) {
    case MessageDialog::Kind::info:
      return "info";
    case MessageDialog::Kind::warning:
      return "warning";
    case MessageDialog::Kind::error:
      return "error";
  }
  return "info";
}

}  // namespace

std::string WebShell::dialog_frame(const PendingDialog& dialog) {
  nlohmann::ordered_json filters = nlohmann::ordered_json::array();
  for (const auto& filter : dialog.filters) {
    filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  }
  nlohmann::ordered_json body;
  body["id"] = dialog.id;
  body["kind"] = kind_name(dialog.kind);
  body["title"] = dialog.title;
  body["message"] = dialog.message;
  body["defaultName"] = dialog.default_name;
  body["folder"] = dialog.folder;
  body["filters"] = std::move(filters);
  // Only a message dialog that asks for them carries a level and its button's label.
  if (dialog.level != MessageDialog::Kind::info) body["level"] = level_name(dialog.level);
  if (!dialog.button.empty()) body["button"] = dialog.button;
  if (!dialog.note.empty()) {
    body["typed"] = dialog.typed;
    body["note"] = dialog.note;
  }
  nlohmann::ordered_json frame;
  frame["dialog"] = std::move(body);
  return base::json::to_compact_string(frame);
}

std::string WebShell::dialog_done_frame(std::uint64_t id) {
  return fmt::format(R"({{"dialogDone":{}}})", id);
}

// The overlay lives in the main window's pages only.
std::set<ConnectionId> WebShell::send_dialog_frames(ShellState& state, const std::string& frame) {
  std::set<ConnectionId> sent;
  const WindowModel* main = find_window(state, config_.main_window.label);
  if (!main) return sent;
  for (const auto& [connection, bridge] : state.connections) {
    if (bridge.window_id != main->id) continue;
    server_->send(connection, frame);
    sent.insert(connection);
  }
  return sent;
}

bool WebShell::on_open(ConnectionId connection, const std::string& window_id) {
  return state_
      .with_locked([&](ShellState& state) {
        auto window = state.windows.find(window_id);
        if (window == state.windows.end()) return false;
        state.connections[connection] = BridgeConnection{.window_id = window_id, .subscriptions = {}};
        if (window->second.options.label == config_.main_window.label) {
          for (auto& [id, dialog] : state.dialogs) {
            server_->send(connection, dialog_frame(dialog));
            dialog.shown_on.insert(connection);
          }
        }
        return true;
      });
}

// A dialog whose every page has gone is answered as cancelled: no page shows it to anyone, and a page that
// opens later would only stack the dialogs left behind.
void WebShell::on_close(ConnectionId connection) {
  state_.with_locked([&](ShellState& state) {
    state.connections.erase(connection);
    for (auto found = state.dialogs.begin(); found != state.dialogs.end();) {
      PendingDialog& dialog = found->second;
      if (dialog.shown_on.erase(connection) == 0 || !dialog.shown_on.empty()) {
        ++found;
        continue;
      }
      dialog.answer->set_value(std::nullopt);
      found = state.dialogs.erase(found);
    }
  });
}

// Every call gets an answer, so no promise of the page waits for ever: a frame that cannot be read is
// answered as an error when its id can still be told, and otherwise the connection is closed with the
// reason (the page then rejects every call it has open).
void WebShell::refuse_frame(ConnectionId connection, std::string_view text, const std::string& reason) {
  if (auto id = base::json::salvage_member(text, "id")) {
    server_->send(connection, failure_frame(*id, shell_refusal(kInvalidBridgeMessageCode,
                                                               "invalid bridge message: " + reason)));
    return;
  }
  server_->close(connection, WebServer::kRefusedFrame, "invalid bridge message: " + reason);
}

void WebShell::on_message(ConnectionId connection, std::string text) {
  // Browsers write a lone surrogate (text cut inside an emoji) as its escape; it reads as U+FFFD.
  base::json::ReadOptions options;
  options.replace_lone_surrogates = true;
  // A call's arguments may be large (up to the frame limit): they are checked here but not built, and
  // reach the command as the text the page wrote, which the command reads once, after any size check
  // of its own.
  auto parsed = base::json::parse_ordered_keeping_text(text, "args", options);
  if (!parsed) return refuse_frame(connection, text, parsed.error().text());
  if (!parsed->first.is_object()) return refuse_frame(connection, text, "expected an object");
  const nlohmann::ordered_json& message = parsed->first;
  std::optional<std::string>& args_text = parsed->second;

  // The window this connection belongs to, as the shell assigned it.
  const auto window =
      state_
          .with_locked([&](ShellState& state) -> std::optional<std::pair<std::string, std::string>> {
            auto bridge = state.connections.find(connection);
            if (bridge == state.connections.end()) return std::nullopt;
            auto model = state.windows.find(bridge->second.window_id);
            if (model == state.windows.end()) return std::nullopt;
            return std::pair{model->first, model->second.options.label};
          });
  if (!window) return;
  const std::string& window_id = window->first;
  const std::string& label = window->second;

  if (auto answer = message.find("dialogAnswer"); answer != message.end())
    return on_dialog_answer(label, message, *answer);
  if (auto focus = message.find("focus"); focus != message.end()) {
    if (!focus->is_boolean()) return;
    return on_focus(window_id, label, focus->get<bool>());
  }
  on_call(connection, text, message, std::move(args_text), label);
}

// The dialog overlay was answered; only the main window shows it.
void WebShell::on_dialog_answer(const std::string& label, const nlohmann::ordered_json& message,
                                const nlohmann::ordered_json& answer) {
  if (label != config_.main_window.label || !answer.is_number_unsigned()) return;
  auto path = message.find("path");
  DialogAnswer chosen;
  if (path != message.end() && path->is_string()) {
    const auto& text_path = path->get_ref<const std::string&>();
    // Only an absolute path means the same file to the page and to the application.
    if (!text_path.starts_with('/') || text_path.find('\0') != std::string::npos) return;
    chosen = std::filesystem::path(text_path);
    if (ask_again_for_missing_file(answer.get<std::uint64_t>(), *chosen)) return;
  }
  answer_dialog(answer.get<std::uint64_t>(), std::move(chosen));
}

void WebShell::on_focus(const std::string& window_id, const std::string& label, bool focused) {
  state_.with_locked([&](ShellState& state) {
    for (auto& [id, model] : state.windows) {
      if (id == window_id) {
        model.focused = focused;
      } else if (focused) {
        model.focused = false;  // one window has the focus at a time
      }
    }
  });
  deliver_window_event(focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused, label);
  if (focused) {
    auto sent = emit(kWindowFocusEvent, "null", label);
    base::ignore_failure(sent, "a page that is gone misses the event");
  }
}

// A command call: checked here, the shell's own subscriptions answered here, every other command posted
// to the main loop's handler.
void WebShell::on_call(ConnectionId connection, std::string_view text, const nlohmann::ordered_json& message,
                       std::optional<std::string> args_text, const std::string& label) {
  auto id = message.find("id");
  if (id == message.end() || !(id->is_number_unsigned() || id->is_string())) {
    return refuse_frame(connection, text, "a call needs an id that is a string or a non-negative integer");
  }
  const std::string id_json = base::json::to_compact_string(*id);
  auto refuse = [&](const command::CommandError& error) {
    server_->send(connection, failure_frame(id_json, error));
  };

  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty() ||
      cmd->get_ref<const std::string&>().size() > kMaxCommandName) {
    return refuse(shell_refusal(kInvalidCommandNameCode, "invalid command name"));
  }
  const std::string name = cmd->get<std::string>();
  std::string args_json = "{}";
  if (args_text) {
    if (!args_text->starts_with('{'))
      return refuse(shell_refusal(kInvalidArgumentCode, "command arguments must be an object"));
    args_json = std::move(*args_text);
  } else if (auto given = message.find("args"); given != message.end() && !given->is_null()) {
    return refuse(shell_refusal(kInvalidArgumentCode, "command arguments must be an object"));
  }

  if (!config_.is_allowed || !config_.is_allowed(name, label))
    return refuse(shell_refusal(kNotAllowedByAclCode, base::sentence(kNotAllowedByAcl, name)));
  state_.with_locked([&](ShellState& state) { state.last_caller = connection; });

  if (name == kListenCommand) return listen(connection, args_json, id_json);
  if (name == kUnlistenCommand) return unlisten(connection, args_json, id_json);
  post_call(connection, id_json,
            command::CommandCall{
                .name = name, .window_label = label, .args_json = std::move(args_json), .reply = {}});
}

namespace {

// The shell's own commands take a few small arguments.
nlohmann::ordered_json own_args(const std::string& args_json) {
  auto read = base::json::parse_ordered(args_json);
  return read ? std::move(*read) : nlohmann::ordered_json::object();
}

}  // namespace

void WebShell::listen(ConnectionId connection, const std::string& args_json, const std::string& id_json) {
  auto answer = [&](bool ok, const std::string& value) {
    server_->send(connection, answer_frame(id_json, ok, value));
  };
  const nlohmann::ordered_json args = own_args(args_json);
  auto event = args.find("event");
  if (event == args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
    server_->send(connection,
                  failure_frame(id_json, shell_refusal(kInvalidEventNameCode, "invalid event name")));
    return;
  }
  // Registered and answered under one lock, so no event of this subscription overtakes the answer.
  auto done = state_.try_with_locked([&](ShellState& state) {
    auto bridge = state.connections.find(connection);
    if (bridge == state.connections.end()) return;
    const std::uint64_t subscription = state.next_subscription++;
    bridge->second.subscriptions.emplace(subscription, event->get<std::string>());
    answer(true, std::to_string(subscription));
  });
  if (!done) answer(false, done.error().text());  // the page waits for an answer
}

void WebShell::unlisten(ConnectionId connection, const std::string& args_json, const std::string& id_json) {
  auto answer = [&](bool ok, const std::string& value) {
    server_->send(connection, answer_frame(id_json, ok, value));
  };
  const nlohmann::ordered_json args = own_args(args_json);
  auto subscription = args.find("id");
  if (subscription == args.end() || !subscription->is_number_unsigned()) {
    server_->send(connection,
                  failure_frame(id_json, shell_refusal(kInvalidSubscriptionCode, "invalid subscription id")));
    return;
  }
  auto done = state_.try_with_locked([&](ShellState& state) {
    auto bridge = state.connections.find(connection);
    if (bridge != state.connections.end())
      bridge->second.subscriptions.erase(subscription->get<std::uint64_t>());
  });
  base::ignore_failure(done, "a poisoned lock reports itself at its next use");
  answer(true, "null");
}

// Every other command runs on the main loop; its answer goes to this connection while the server lives.
void WebShell::post_call(ConnectionId connection, const std::string& id_json, command::CommandCall call) {
  std::weak_ptr<WebServer> server = server_;
  auto reply = std::make_shared<command::Reply>([server, connection, id_json](command::Reply::Answer given) {
    if (auto live = server.lock()) live->send(connection, answer_frame(id_json, given));
  });
  call.reply = reply;
  auto posted = post_to_main([this, call = std::move(call)]() mutable {
    auto pending = call.reply;
    const std::string command = call.name;
    bool handled = false;
    if (config_.command_handler) {
      try {
        handled = config_.command_handler(std::move(call));
      } catch (const std::exception&) {
        // The text of the exception may quote meeting content; the name says enough.
        std::fprintf(stderr, "[shell] command %s failed with an exception\n", command.c_str());
        pending->reject(shell_refusal(kCommandFailedCode, base::sentence(kCommandFailed, command)));
        return;
      }
    }
    if (!handled)
      pending->reject(shell_refusal(kCommandNotHandledCode, base::sentence(kCommandNotHandled, command)));
  });
  if (!posted) reply->reject(shell_refusal(kShuttingDownCode, "the application is shutting down"));
}

}  // namespace corvalune::shell::web
