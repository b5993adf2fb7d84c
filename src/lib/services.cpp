#include "lib/services.h"

#include "sidecar/translation_feed.h"
#include "tray/tray.h"

namespace corvalune::lib {

ui_language::Surfaces Services::language_surfaces() {
  return {shell, ui_language, [this](bool chinese) {
            if (auto state = tray.get(); state && shell.has())
              base::ignore_failure(state->publish(shell(), chinese), "the tray keeps its old labels");
          }};
}

void Services::start_search_model_check() {
  if (auto manager = search_model.get()) manager->start_check(search);
}

std::vector<translation::TranscriptRow> Services::live_translation_rows() {
  auto state = capture_state.get();
  return state ? sidecar::translation_rows(*state) : std::vector<translation::TranscriptRow>{};
}

}  // namespace corvalune::lib
