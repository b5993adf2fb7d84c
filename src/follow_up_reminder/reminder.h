#pragma once
// The follow-up reminder: the queue of new workflow suggestions waiting for review behind the small
// always-on-top panel "follow-up-reminder". Items arrive from a detection run; drafting, handling,
// dismissing or removing a suggestion drops its item; the panel is created, filled, raised or closed
// here, every window operation outside the queue's lock. The queue is not saved.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_window/windows.h"
#include "base/guarded.h"

namespace corvalune::follow_up_reminder {

inline constexpr std::string_view kWindowLabel = "follow-up-reminder";
inline constexpr std::string_view kPanelEvent = "follow-up-reminder";
inline constexpr int kPanelWidth = 400;
inline constexpr int kPanelHeight = 108;

// One suggestion waiting for review: its inbox id, its workflow's name and the service of each step.
struct Item {
  std::string id;
  std::string workflow;
  std::vector<std::string> services;

  bool operator==(const Item&) const = default;
};

struct Payload {
  std::size_t count = 0;
  std::vector<std::string> workflows;  // distinct, first seen first
  std::vector<std::string> services;   // distinct over all items, first seen first
};

Payload build_payload(const std::vector<Item>& items);
// {"count","workflows","services"}: the text of the page address and of the panel's event.
std::string write_payload_json(const Payload& payload);
// "follow-up-reminder.html?payload=…&lang=…".
std::string page_address(const Payload& payload, bool chinese);
// Where the panel opens on the primary monitor, in logical points: 16 from the right edge, 32 from the
// top or 8 below the bottom edge of the meeting reminder (its bounds, in the monitor's pixels, while it
// is visible). None without a primary monitor.
std::optional<std::pair<int, int>> panel_position(const std::vector<shell::Monitor>& monitors,
                                                  const std::optional<shell::WindowBounds>& meeting_reminder);

Result<void> emit_payload(const app_window::Windows& windows, const Payload& payload);
void close_reminder_window(const app_window::Windows& windows);
// Main thread: refreshes and raises the panel, or creates, places and shows it.
void show_reminder_window(const app_window::Windows& windows, const Payload& payload);

class FollowUpReminder {
 public:
  explicit FollowUpReminder(app_window::Windows windows) : windows_(windows) {}

  // Adds the items not queued yet and, when one was added, shows the panel from the main thread.
  void enqueue(const std::vector<Item>& items);
  // Keeps only the items among the open ids; refreshes the panel when some remain, else closes it.
  void schedule(const std::vector<std::string>& open_ids);
  void dismiss_all();
  Payload payload();
  const app_window::Windows& windows() const { return windows_; }

 private:
  app_window::Windows windows_;
  base::Guarded<std::vector<Item>> queue_;
};

}  // namespace corvalune::follow_up_reminder
