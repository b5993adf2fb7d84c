#include "storage_startup/startup_stop.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app_config/command_table/permissions.h"
#include "base/ignore_failure.h"
#include "shell/shell.h"
#include "storage_startup/gate.h"
#include "ui_language/ui_language.h"

namespace corvalune::storage_startup {
namespace {

constexpr std::string_view kVersionTitle = "Database version mismatch";
constexpr std::string_view kOpenTitle = "Database could not be opened";
constexpr std::string_view kVersionText =
    "Database schema: {found}. This app uses schema {expected} and can upgrade versions 2 through "
    "{expected}. "
    "Install a compatible Corvalune version. The database has not been changed.";
constexpr std::string_view kStoppedText =
    "Corvalune stopped before starting its services. Your database has not been reset. Keep the database and "
    "its "
    "backups, and contact support.";
constexpr std::string_view kQuitButton = "Quit";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// Every window the application may have open: the main window and the panels.
void hide_every_window(shell::Shell& shell) {
  for (const auto label : app_config::window_labels()) {
    if (shell.has_window(label))
      base::ignore_failure(shell.hide_window(label),
                           "a window that cannot be hidden is passed over");  // a failure is passed over
  }
}

}  // namespace

FailureDialog failure_dialog(std::string_view message, const StorageFailure& failure, bool chinese) {
  const auto localized = [chinese](std::string_view english) {
    return ui_language::localize_host_text(chinese, english);
  };
  FailureDialog dialog;
  dialog.button = localized(kQuitButton);
  if (failure.reason == StorageFailureKind::schema_newer_than_app ||
      failure.reason == StorageFailureKind::schema_not_migratable) {
    dialog.title = localized(kVersionTitle);
    dialog.text = localized(kVersionText);
    replace_all(dialog.text, "{found}", std::to_string(failure.schema_found.value_or(0)));
    replace_all(dialog.text, "{expected}", std::to_string(failure.schema_expected));
  } else {
    dialog.title = localized(kOpenTitle);
    dialog.text = localized(kStoppedText) + "\n\n" + std::string(message);
  }
  dialog.text += "\n\n" + failure.details;
  return dialog;
}

namespace {

Result<void> stop_with(const StopTargets& targets, std::string message, StorageFailure failure) {
  // 1. The gate first, so no command gets through from here on.
  targets.gate.block();
  // 2. Nothing stays on screen behind the dialog.
  if (targets.shell.has()) hide_every_window(targets.shell());
  // 3. and 4. One classification (the caller's), one line.
  fmt::print(stderr, "[corvalune] startup stopped: {}\n", message);
  if (!targets.shell.has()) return ok();
  // 5. The dialog waits for the person on its own thread; the main thread goes back to the event loop,
  // which shows the dialog. The thread ends with the dialog, which the shell answers itself once its loop
  // has ended, so the owner's join never waits for a person.
  try {
    targets.dialog_thread = std::make_unique<base::NamedThread>(
        "startup-dialog",
        [&shell_ref = targets.shell, message = std::move(message),
         chinese = ui_language::is_chinese_tag(ui_language::system_language_tag(targets.environment)),
         failure = std::move(failure)](std::stop_token) mutable {
          show_failure_dialog(shell_ref, chinese, std::move(message), failure.schema_found,
                              failure.schema_expected, failure.reason, std::move(failure.details));
        });
  } catch (const std::system_error& error) {
    // Without the dialog nothing would ever end the blocked process: the caller ends it, after the exit
    // pass.
    return fail(uncoded, std::string("show the storage failure dialog: failed to spawn thread: ") + error.what());
  }
  return ok();
}

}  // namespace

Result<void> block_startup(const StopTargets& targets, std::string message,
                           std::optional<StorageFailureKind> known) {
  return stop_with(targets, std::move(message), classify_failure(known.value_or(StorageFailureKind::other)));
}

Result<void> block_startup(const StopTargets& targets, const store::OpenError& error) {
  return stop_with(targets, error.message(), classify_failure(error));
}

void show_failure_dialog(const shell::ShellRef& shell_ref, bool chinese, std::string message,
                         std::optional<std::int64_t> schema_found, std::int64_t schema_expected,
                         StorageFailureKind reason, std::string details) {
  const StorageFailure failure{.reason = reason,
                               .schema_found = schema_found,
                               .schema_expected = schema_expected,
                               .details = std::move(details)};
  FailureDialog dialog = failure_dialog(message, failure, chinese);
  shell_ref().show_message_dialog(shell::MessageDialog{.kind = shell::MessageDialog::Kind::error,
                                                       .title = std::move(dialog.title),
                                                       .message = std::move(dialog.text),
                                                       .button = std::move(dialog.button)});
  // The exit request goes through the main thread, where the shell can say whether its loop still runs.
  auto requested = shell_ref().post_to_main([&shell_ref] { shell_ref().request_exit(kStoppedExitStatus); });
  if (!requested) {
    // The loop is gone: end the process here; the window system releases what its windows held.
    std::fflush(nullptr);
    std::_Exit(kStoppedExitStatus);
  }
}

}  // namespace corvalune::storage_startup
