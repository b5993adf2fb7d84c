#include "lib/services.h"

#include "base/thread.h"
#include "calendar/manager.h"
#include "document_conversion/import.h"
#include "platform/app_paths.h"
#include "recording_privacy/debug_audio.h"
#include "search/model/backlog_status.h"
#include "sidecar/protocol.h"
#include "sidecar/state.h"
#include "sidecar/translation_feed.h"
#include "store/store_handle.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

// {"dictation", "insertion_failed"} in the failure kinds of the diagnostics batch.
constexpr int kDictationInsertionFailed = 10;

}  // namespace

Services::Services() {
  dictation_state.set(std::make_shared<dictation::Dictation>());
  meeting_presence.set(std::make_shared<meeting_presence::MeetingPresence>());
}

void Services::dictation_event(std::string_view state, std::string_view text) {
  dictation::apply_event(dictation, state, text);
}

Services::~Services() = default;

Result<void> Services::send_to_capture(const nlohmann::json& command) {
  auto running = sidecar.get();
  if (!running) return fail(std::string(sidecar::kNotRunningText));
  return sidecar::send_command(*running, command);
}

void Services::count_dictation_insertion_failure() {
  if (auto manager = telemetry.get()) {
    manager->count_diagnostic(kDictationInsertionFailed, telemetry::kNoSlot, 0);
  }
}

ui_language::Surfaces Services::language_surfaces() {
  return {shell, ui_language, environment, [this](bool chinese) {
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

bool Services::chinese_interface() const {
  return ui_language::is_chinese(ui_language);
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

std::optional<store::LinkedMeeting> Services::calendar_current_meeting() {
  auto manager = calendar.get();
  if (!manager) return std::nullopt;
  auto linked = manager->current_meeting();
  if (!linked) return std::nullopt;
  return store::LinkedMeeting{linked->key, linked->title, linked->agenda, linked->participants};
}

Result<discover::ImportedFile> Services::import_chat_document(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto cache = platform::model_dir(environment);
  if (!cache) return fail(cache.error());
  auto imported = TRY(document_conversion::import_document(
      path, document_conversion::ImportSetup{.program = error ? std::filesystem::path() : self, .work_root = *cache}));
  return discover::ImportedFile{std::move(imported.name), std::move(imported.original), std::move(imported.markdown)};
}

std::filesystem::path Services::program_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace corvalune::lib
