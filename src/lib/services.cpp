#include "lib/services.h"

#include "search/model/backlog_status.h"
#include "sidecar/state.h"
#include "store/store_handle.h"
#include "sidecar/translation_feed.h"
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

bool Services::capture_listening() const {
  auto state = capture_state.get();
  return state && state->snapshot().phase == sidecar::Phase::listening;
}

bool Services::search_ready() {
  auto opened = store.get();
  if (!opened || !opened->is_open()) return false;
  auto status = search::model::backlog_status(*opened);
  return status && status->ready;
}

bool Services::search_model_downloading() {
  auto manager = search_model.get();
  return manager && manager->state().downloading;
}

std::vector<translation::TranscriptRow> Services::live_translation_rows() {
  auto state = capture_state.get();
  return state ? sidecar::translation_rows(*state) : std::vector<translation::TranscriptRow>{};
}

std::filesystem::path Services::program_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace corvalune::lib
