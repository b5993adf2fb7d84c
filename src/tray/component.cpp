#include "tray/component.h"

namespace corvalune::tray {

Result<void> build_tray(Lifecycle& lifecycle, const base::StartContext&) {
  lifecycle.tray.set(TRY(build(lifecycle.shell(), ui_language::is_chinese(lifecycle.ui_language))));
  return ok();
}

}  // namespace corvalune::tray
