#include "tray/component.h"

namespace corvalune::tray {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  return std::unique_ptr<Lifecycle>(
      new Lifecycle{.tray = *TRY(shared.find<base::Slot<TrayState>>()),
                    .shell = *TRY(shared.find<shell::ShellRef>()),
                    .ui_language = *TRY(shared.find<base::Slot<ui_language::UiLanguageState>>())});
}

Result<void> build_tray(Lifecycle& lifecycle, const base::StartContext&) {
  lifecycle.tray.set(TRY(build(lifecycle.shell(), ui_language::is_chinese(lifecycle.ui_language))));
  return ok();
}

}  // namespace corvalune::tray
