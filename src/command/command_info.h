#pragma once
// A page command's row, as the module that answers it declares it beside its handlers: the name, the
// subsystem that owns it, whether it runs on the calling thread or as a task, and the windows that may
// call it. The application joins every module's rows into the one command table (app_config).

#include <cstdint>
#include <string_view>

namespace corvalune::command {

enum class Execution : std::uint8_t {
  sync,  // runs on the thread that delivered the call and answers before dispatch returns
  task,  // runs as one task on the shared task runtime and answers when it finishes
};
inline constexpr Execution kSync = Execution::sync;
inline constexpr Execution kTask = Execution::task;

// The application's windows, each a bit of a command's window set.
enum Window : std::uint8_t {
  kMainWindowBit = 1 << 0,
  kMeetingReminderBit = 1 << 1,
  kDetectedMeetingReminderBit = 1 << 2,
  kRecordingStopReminderBit = 1 << 3,
  kFollowUpReminderBit = 1 << 4,
  kDictationBit = 1 << 5,
};

struct CommandInfo {
  std::string_view name;
  int subsystem = 0;  // number of the subsystem that owns the command
  Execution execution = Execution::sync;
  std::uint8_t windows = kMainWindowBit;  // the windows that may call it (Window bits)
};

}  // namespace corvalune::command
