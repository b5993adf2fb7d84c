#include "lib/command_dispatch.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "lib/command_registry.h"
#include "lib/task_runtime.h"

namespace corvalune::lib {
namespace {

void reject(const CommandCall& call, std::string_view code, std::string_view message) {
  if (call.reply) call.reply->reject(command::CommandError(std::string(code), std::string(message)));
}

// Runs the handler and answers the call with what it produced. A lock left poisoned by another task is
// answered with the lock's own text (fixed, it carries nothing of the call). Any other escaping exception
// is answered with kCommandFailedText and logged by command name only: its message may carry arguments or
// meeting content.
void run_and_answer(const CommandFn& handler, const CommandCall& call) {
  command::CommandResult result = fail(uncoded, "");
  try {
    result = handler(call);
  } catch (const base::PoisonedLock& poisoned) {
    fmt::print(stderr, "[corvalune] command {} failed: {}\n", call.name, poisoned.what());
    std::fflush(stderr);
    reject(call, kPoisonedLockCode, poisoned.what());
    return;
  } catch (...) {
    fmt::print(stderr, "[corvalune] command {} failed\n", call.name);
    std::fflush(stderr);
    reject(call, kCommandFailedCode, kCommandFailedText);
    return;
  }
  if (!call.reply) return;
  if (result) {
    call.reply->resolve_json(std::move(result->json));
  } else {
    call.reply->reject(std::move(result).error());
  }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<TaskRuntime> runtime)
    : runtime_(std::move(runtime)),
      handlers_(std::vector<std::shared_ptr<const CommandFn>>(registered_commands().size())) {}

Result<void> Dispatcher::set_handler(std::string_view name, CommandFn handler) {
  const auto index = command_index(name);
  if (!index) return fail(uncoded, fmt::format("no registered command is named `{}`", name));
  if (!handler) return fail(uncoded, fmt::format("the handler of command `{}` is empty", name));
  auto shared = std::make_shared<const CommandFn>(std::move(handler));
  const auto installed = handlers_.with_locked([&](auto& slots) {
    if (slots[*index]) return false;
    slots[*index] = std::move(shared);
    return true;
  });
  if (!installed) return fail(uncoded, fmt::format("command `{}` already has a handler", name));
  return ok();
}

bool Dispatcher::has_handler(std::string_view name) const {
  const auto index = command_index(name);
  if (!index) return false;
  const auto present =
      handlers_.with_locked_const([&](const auto& slots) { return slots[*index] != nullptr; });
  return present;
}

bool Dispatcher::dispatch(CommandCall call) const {
  const auto index = command_index(call.name);
  if (!index) return false;
  const auto slot = handlers_.with_locked_const([&](const auto& slots) { return slots[*index]; });
  std::shared_ptr<const CommandFn> handler = slot;
  if (!handler) {
    reject(call, kNotBuiltCode, kNotBuiltText);
    return true;
  }

  if (registered_commands()[*index].execution == Execution::sync) {
    run_and_answer(*handler, call);
    return true;
  }

  // The call (with its reply channel) moves into the task; the reply is shared, so it is still there to
  // answer when the runtime refuses the task.
  auto reply = call.reply;
  const bool spawned = runtime_ && runtime_->spawn([handler = std::move(handler), call = std::move(call)] {
    run_and_answer(*handler, call);
  });
  if (!spawned && reply)
    reply->reject(command::CommandError(std::string(kRuntimeStoppedCode), std::string(kRuntimeStoppedText)));
  return true;
}

bool dispatch_command(const Dispatcher* dispatcher, CommandCall call) {
  if (dispatcher) return dispatcher->dispatch(std::move(call));
  if (!is_registered_command(call.name)) return false;
  reject(call, kNotBuiltCode, kNotBuiltText);
  return true;
}

}  // namespace corvalune::lib
