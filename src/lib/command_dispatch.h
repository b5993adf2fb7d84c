#pragma once
// Routing a guarded call to its command's handler. Owning modules register one handler per registered
// command at assembly; a registered command without a handler answers kNotBuiltText, and nothing else
// may answer for it. Synchronous commands run on the calling thread and answer before dispatch
// returns; task commands move into one task on the shared TaskRuntime and answer when it finishes.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "command/call.h"
#include "command/handler.h"

namespace corvalune::lib {

class TaskRuntime;

using command::kNotBuiltText;
// The answer when a handler failed in a way it did not report itself (an exception escaped it).
inline constexpr std::string_view kCommandFailedText = "This Corvalune command failed unexpectedly.";
// The answer to a task command that arrives after the task runtime has shut down.
inline constexpr std::string_view kRuntimeStoppedText = "Corvalune is shutting down.";
// The codes of the dispatcher's own refusals, by which a page tells them apart.
inline constexpr std::string_view kNotBuiltCode = "command_not_built";
inline constexpr std::string_view kCommandFailedCode = "command_failed";
inline constexpr std::string_view kRuntimeStoppedCode = "shutting_down";
inline constexpr std::string_view kPoisonedLockCode = "poisoned_lock";

using command::CommandCall;
using command::CommandFn;
using command::CommandHandler;
using command::CommandValue;
using command::Reply;

class Dispatcher : public command::Registrar {
 public:
  // Task commands are spawned on `runtime`.
  explicit Dispatcher(std::shared_ptr<TaskRuntime> runtime);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handler of the registered command `name`; unknown names and a second handler for the
  // same command are refused (both are faults of assembly).
  Result<void> set_handler(std::string_view name, CommandFn handler) override;
  // Whether `name` has a handler (tests check the assembly with it).
  bool has_handler(std::string_view name) const;

  // Routes `call` by its exact name. True for a registered name (the call is then answered, now or
  // later, exactly once); false otherwise, with the call released unanswered.
  bool dispatch(CommandCall call) const;

 private:
  std::shared_ptr<TaskRuntime> runtime_;
  // One slot per registered command, in registry order.
  base::Guarded<std::vector<std::shared_ptr<const CommandFn>>> handlers_;
};

// Routes through `dispatcher`; without one, every registered command answers kNotBuiltText.
bool dispatch_command(const Dispatcher* dispatcher, CommandCall call);

}  // namespace corvalune::lib
