#pragma once
// What a module needs to answer commands: a handler's value, the handler type, and the registrar through
// which a module installs its handlers by command name. The table of names and the dispatcher belong to
// the application layer; modules see only this and the rows they declare (command/command_info.h).

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "command/call.h"
#include "command/command_info.h"

namespace corvalune::command {

// The answer of a registered command that has no handler in this build.
inline constexpr std::string_view kNotBuiltText =
    "This Corvalune command is not available in this build yet.";

// A command's successful answer as JSON text ("null" when there is nothing to return).
struct CommandValue {
  std::string json = "null";
};

// What a handler answers: the value, or the failure with the code a page acts on. A handler whose
// failures carry no code returns Result<CommandValue>, whose text converts to a failure without one.
using CommandResult = Result<CommandValue, CommandError>;

// A command's handler. It reads its arguments first (command::Args), then the services it captured at
// registration, does the work and returns the value or the failure; the dispatcher answers the call
// with it exactly once.
using CommandFn = std::function<CommandResult(const CommandCall& call)>;

// `return command::refuse(errors::kNotConnected);` in a handler whose page acts on the code: the code is
// also the message (pages that only show the message show the code, as they always did).
inline std::unexpected<CommandError> refuse(std::string_view code) {
  return std::unexpected(CommandError(std::string(code), std::string(code)));
}

// Where a module installs its handlers.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // Installs the handler of the registered command `name`; unknown names and a second handler for the
  // same command are refused (both are faults of assembly).
  virtual Result<void> set_handler(std::string_view name, CommandFn handler) = 0;
};

// A handler written as a function of the services it uses.
template <class S>
using ServiceFn = Result<CommandValue> (*)(S& services, const CommandCall& call);

// A handler written as a function of the services it uses, whose failures carry the code a page acts on.
template <class S>
using CodedServiceFn = CommandResult (*)(S& services, const CommandCall& call);

// Installs each (name, handler) with `services` bound to it; the services must outlive the registrar.
template <class S, class Fn>
Result<void> install_each(Registrar& registrar, S& services,
                          std::initializer_list<std::pair<std::string_view, Fn>> handlers) {
  // Named members rather than a structured binding: clang 14 (the fuzz build) cannot capture a binding.
  for (const auto& handler : handlers) {
    const Fn fn = handler.second;
    TRY(registrar.set_handler(handler.first, [&services, fn](const CommandCall& call) -> CommandResult {
      return fn(services, call);
    }));
  }
  return ok();
}

template <class S>
Result<void> install(Registrar& registrar, S& services,
                     std::initializer_list<std::pair<std::string_view, ServiceFn<S>>> handlers) {
  return install_each(registrar, services, handlers);
}

template <class S>
Result<void> install(Registrar& registrar, S& services,
                     std::initializer_list<std::pair<std::string_view, CodedServiceFn<S>>> handlers) {
  return install_each(registrar, services, handlers);
}

}  // namespace corvalune::command
