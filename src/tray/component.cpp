/*
 * Takes the tray, shell and interface language from the shared registry as references, then fills
 * the tray slot with a menu in the language in effect when the step runs.
 */
#include "tray/component.h"

namespace corvalune::tray {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [tray, shell, ui_language] =
      TRY((shared.take<base::Slot<TrayState>, shell::ShellRef, base::Slot<ui_language::UiLanguageState>>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{.tray = tray, .shell = shell, .ui_language = ui_language});
}

Result<void> build_tray(Lifecycle& lifecycle, const base::StartContext&) {
  // A failed build returns before the slot is set.
  lifecycle.tray.set(TRY(build(lifecycle.shell(), ui_language::is_chinese(lifecycle.ui_language))));
  return ok();
}

}  // namespace corvalune::tray
