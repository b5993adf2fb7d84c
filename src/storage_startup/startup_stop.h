#pragma once
// The start-up stop after a storage failure. The gate is set (every command is refused from then on),
// every window is hidden, one line goes to standard error, and a dialog explains the failure; closing
// it, with its one button or otherwise, ends the process with exit status 1. Nothing of the later
// start-up runs: the caller returns at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "storage_startup/failure.h"
#include "storage_startup/gate.h"
#include "store/open_error.h"

namespace corvalune::storage_startup {

// What the stop reaches: the shell (absent in tests without one), the gate it sets, and where the
// dialog's thread is kept. The owner joins that thread once the shell's loop has ended (every open dialog
// is answered then) and before the shell goes.
struct StopTargets {
  const shell::ShellRef& shell;
  Gate& gate;
  std::unique_ptr<base::NamedThread>& dialog_thread;
  // The process environment: its language variables choose the dialog's language.
  const base::Environment& environment;
};

// The process's exit status once the failure dialog is closed.
inline constexpr int kStoppedExitStatus = 1;

struct FailureDialog {
  std::string title;
  std::string text;
  std::string button;
};

// The dialog's texts for a failure, in English or Simplified Chinese. A version mismatch explains the
// versions; any other failure quotes `message` as the stop received it. Pure.
FailureDialog failure_dialog(std::string_view message, const StorageFailure& failure, bool chinese);

// Stops start-up with `message`, a failure of the kind `known` (other when not given). Called on the main
// thread by the start-up sequence; returns at once, leaving the dialog to its own thread
// ("startup-dialog", kept in `targets.dialog_thread`). An error: the thread could not be started, so no
// dialog will end the process; the caller ends it (the gate is set and the windows hidden by then).
Result<void> block_startup(const StopTargets& targets, std::string message,
                           std::optional<StorageFailureKind> known = std::nullopt);
// The same for the store's own open failure, with its kind and schema version.
Result<void> block_startup(const StopTargets& targets, const store::OpenError& error);

// The dialog thread's body: shows the failure dialog in the system language (`chinese`; the store, which
// holds the chosen interface language, is not available), waits until it is closed and asks the
// application to exit with status 1 (ending the process directly when the event loop is gone).
void show_failure_dialog(const shell::ShellRef& shell_ref, bool chinese, std::string message,
                         std::optional<std::int64_t> schema_found, std::int64_t schema_expected,
                         StorageFailureKind reason, std::string details);

}  // namespace corvalune::storage_startup
