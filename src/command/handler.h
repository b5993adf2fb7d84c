#pragma once
// What a module needs to answer commands: a handler's value, the handler type, and the registrar through
// which a module installs its handlers by command name. The table of names and the dispatcher belong to
// the application layer; modules see only this.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "command/call.h"

namespace corvalune::command {

// The answer of a registered command that has no handler in this build.
inline constexpr std::string_view kNotBuiltText =
    "This Corvalune command is not available in this build yet.";

// A command's successful answer as JSON text ("null" when there is nothing to return).
struct CommandValue {
  std::string json = "null";
};

// A command's handler. It reads its arguments first (command::Args), then the services it captured at
// registration, does the work and returns the value or the error text; the dispatcher answers the call
// with it exactly once.
using CommandFn = std::function<Result<CommandValue>(const CommandCall& call)>;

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

// Installs each (name, handler) with `services` bound to it; the services must outlive the registrar.
template <class S>
Result<void> install(Registrar& registrar, S& services,
                     std::initializer_list<std::pair<std::string_view, ServiceFn<S>>> handlers) {
  // Named members rather than a structured binding: clang 14 (the fuzz build) cannot capture a binding.
  for (const auto& handler : handlers) {
    const ServiceFn<S> fn = handler.second;
    TRY(registrar.set_handler(handler.first, [&services, fn](const CommandCall& call) { return fn(services, call); }));
  }
  return ok();
}

}  // namespace corvalune::command
