#include "lib/services.h"

#include "tray/tray.h"

namespace corvalune::lib {

ui_language::Surfaces Services::language_surfaces() {
  return {shell, ui_language, [this](bool chinese) {
            // The update item carries its own label; it follows the language before the menu is drawn.
            if (auto manager = updates.get()) manager->refresh_tray_item(update);
            if (auto state = tray.get(); state && shell.has())
              base::ignore_failure(state->publish(shell(), chinese), "the tray keeps its old labels");
          }};
}

void Services::start_search_model_check() {
  if (auto manager = search_model.get()) manager->start_check(search);
}

}  // namespace corvalune::lib
