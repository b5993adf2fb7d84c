/*
 * Ties the watermark to the application's start and exit. build_services gathers references to
 * shared services, load_state fills the state slot from the setting, and start_refresh then starts
 * the thread that reads that slot. stop_refresh joins the thread, which must happen while the
 * services it refers to still exist.
 */
#include "watermark/component.h"

#include "platform/program_folder.h"
#include "recording_events/recording_now.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::watermark {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto* recording = TRY(shared.find<recording_events::RecordingNow>());
  auto [shell, store, ui_language] = TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>,
                                                      base::Slot<ui_language::UiLanguageState>>()));
  // The lambda keeps a plain pointer, so RecordingNow must outlive these services.
  return std::unique_ptr<Services>(
      new Services{.shell = shell,
                   .store = store,
                   .ui_language = ui_language,
                   .is_recording = [recording] { return recording->listening(); },
                   .resource_dir = platform::program_folder});
}

// A missing or unreadable row leaves the watermark off.
Result<void> load_state(Services& services, const base::StartContext&) {
  // Only the exact text counts: "TRUE" or "1" leaves the watermark off.
  services.state.set(std::make_shared<WatermarkState>(
      enabled_from_setting(store::setting_or_none(services.store, kEnabledSetting))));
  return ok();
}

Result<void> start_refresh(Services& services, const base::StartContext&) {
  services.refresh = std::make_unique<RefreshLoop>(services);
  return ok();
}

void stop_refresh(Services& services) {
  // The loop is absent if start_refresh never ran.
  if (services.refresh) services.refresh->stop();
}

}  // namespace corvalune::watermark
