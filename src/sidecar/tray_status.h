#pragma once
// The two views outside the main window that follow the recording state: the tray (its title and menu
// texts) and the "recording-stop-reminder" window, which stays open only while a reminder is pending.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "sidecar/services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {

inline constexpr std::string_view kStopReminderWindow = "recording-stop-reminder";

// What the tray shows for one state, in English (the tray localises when it draws).
struct TrayTexts {
  std::string title;
  std::string show_item;
  std::string status_item;
  // What `status_item` says, when it carries a number or a name.
  base::Sentence status_sentence;
  std::string listen_item;
  std::string quit_item;
  bool listen_checked = false;
  bool listen_enabled = false;
};

TrayTexts tray_texts(const CaptureStateRecord& state);

// Brings the tray in line with `state`; does nothing before the tray exists or when nothing changed
// since the last refresh. The tray itself is changed on the main thread.
void refresh_tray_status(base::Guarded<TrayCache>& cache, Services& services,
                         const CaptureStateRecord& state);

// Closes the stop-reminder window (on the main thread) unless a reminder is pending.
void update_recording_stop_reminder(Services& services);

// Trimmed; when longer than `n` characters, "…" and its last n − 1 characters.
std::string truncate_status_text(std::string_view text, std::size_t n);

}  // namespace corvalune::sidecar
