/*
 * Keeps a queue of follow-up items and a small panel window that summarizes it. enqueue() adds
 * items and posts the panel to the main thread, schedule() removes those no longer open, and
 * dismiss_all() empties the queue. The queue is touched only under its lock, where a Payload is
 * built; the window calls then work on that copy with the lock released. The page receives the
 * payload in its address when created and by event afterwards.
 */
#include "follow_up_reminder/reminder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "ui_language/ui_language.h"

namespace corvalune::follow_up_reminder {
namespace {

void log_message(const std::string& message) {
  fmt::print(stderr, "[corvalune] follow-up reminder: {}\n", message);
}

// A linear search keeps the values in order of first appearance.
void add_distinct(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// The count covers all items, while the names are listed once: two items with services {mail,
// chat} and {chat} give a count of 2 and the services mail, chat.
Payload build_payload(const std::vector<Item>& items) {
  Payload payload;
  payload.count = items.size();
  for (const auto& item : items) {
    add_distinct(payload.workflows, item.workflow);
    for (const auto& service : item.services) add_distinct(payload.services, service);
  }
  return payload;
}

std::string write_payload_json(const Payload& payload) {
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["count"] = payload.count;
  out["workflows"] = payload.workflows;
  out["services"] = payload.services;
  return base::json::to_compact_string(out);
}

std::string page_address(const Payload& payload, bool chinese) {
  // The JSON contains quotes and may contain "&" or "#", which would break the query if left
  // unencoded.
  return "follow-up-reminder.html?payload=" + app_window::percent_encode(write_payload_json(payload)) +
         "&lang=" + app_window::percent_encode(chinese ? "zh-CN" : "en");
}

// Gives a position in logical units, near the right edge of the primary monitor, or none when no
// monitor is primary. Monitor and window bounds are divided by the scale, which falls back to 1
// when it is not positive.
std::optional<std::pair<int, int>> panel_position(const std::vector<shell::Monitor>& monitors,
                                                  const std::optional<shell::WindowBounds>& meeting_reminder) {
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const shell::Monitor& m) { return m.primary; });
  if (primary == monitors.end()) return std::nullopt;
  const double scale = primary->scale > 0 ? primary->scale : 1.0;
  // A monitor narrower than the panel and its margin gives 0 rather than a negative position.
  const double x = std::max(primary->width / scale - kPanelWidth - 16, 0.0);
  double y = 32;
  // Moves below a visible meeting reminder: at scale 2, one with y 40 and height 160 ends at 100,
  // so the panel starts at 108. Without one it starts at 32.
  if (meeting_reminder) y = std::max(y, (meeting_reminder->y + meeting_reminder->height) / scale + 8);
  return std::pair(static_cast<int>(x), static_cast<int>(std::lround(y)));
}

Result<void> emit_payload(const app_window::Windows& windows, const Payload& payload) {
  return windows.shell().emit(kPanelEvent, write_payload_json(payload), kWindowLabel);
}

void close_reminder_window(const app_window::Windows& windows) {
  if (!windows.shell().has_window(kWindowLabel)) return;
  base::ignore_failure(windows.shell().close_window(kWindowLabel), "a panel that cannot be closed is passed over");
}

// Updates an open panel or creates a new one, then shows it. The steps run inside a lambda so that
// any failure that matters ends them early and is logged in one place.
void show_reminder_window(const app_window::Windows& windows, const Payload& payload) {
  auto& shell = windows.shell();
  auto shown = [&]() -> Result<void> {
    if (shell.has_window(kWindowLabel)) {
      // An open panel only gets new content; its position is not worked out again.
      if (auto sent = emit_payload(windows, payload); !sent)
        return fail(uncoded, "update the follow-up reminder: " + sent.error().text());
      base::ignore_failure(shell.set_always_on_top(kWindowLabel, true), "the panel stays where the shell keeps it");
      base::ignore_failure(shell.set_visible_on_all_workspaces(kWindowLabel, true),
                           "the panel stays on its own workspace");
    } else {
      const bool chinese = ui_language::is_chinese(windows.language);
      auto options = app_window::new_panel_window(kWindowLabel, page_address(payload, chinese));
      options.title = ui_language::localize_host_text(chinese, "Action item ready to review");
      options.width = kPanelWidth;
      options.height = kPanelHeight;
      if (auto created = shell.create_window(options); !created) {
        return fail(uncoded, "open the follow-up reminder: " + created.error().text());
      }
      base::ignore_failure(shell.set_visible_on_all_workspaces(kWindowLabel, true),
                           "the panel stays on its own workspace");
      if (auto place = panel_position(shell.monitors(), app_window::visible_meeting_reminder(shell))) {
        // Converts the logical position back to the shell's units with the primary monitor's
        // scale. The monitors are asked for again, so 1.0 covers a list that no longer has a
        // primary one.
        const double scale = [&] {
          for (const auto& m : shell.monitors()) {
            if (m.primary) return m.scale > 0 ? m.scale : 1.0;
          }
          return 1.0;
        }();
        base::ignore_failure(
            shell.set_window_position(kWindowLabel, static_cast<int>(place->first * scale),
                                      static_cast<int>(place->second * scale)),
            "a panel that cannot be moved opens where the shell puts it");
      }
    }
    if (auto visible = shell.show_window(kWindowLabel); !visible) {
      return fail(uncoded, "show the follow-up reminder: " + visible.error().text());
    }
    // Done last, when this panel is in place and visible.
    app_window::reposition_recording_stop_reminder(windows);
    return ok();
  }();
  if (!shown) log_message(shown.error().text());
}

Payload FollowUpReminder::payload() {
  return queue_.with_locked([](const std::vector<Item>& queue) { return build_payload(queue); });
}

// Adds items whose id is not yet queued; an id repeated within `items` is caught too, because each
// addition is visible to the next search. If nothing was added, the panel is left alone.
void FollowUpReminder::enqueue(const std::vector<Item>& items) {
  if (items.empty()) return;
  const std::optional<Payload> added =
      queue_.with_locked([&](std::vector<Item>& queue) -> std::optional<Payload> {
        bool grew = false;
        for (const auto& item : items) {
          const bool queued = std::any_of(queue.begin(), queue.end(),
                                          [&](const Item& waiting) { return waiting.id == item.id; });
          if (queued) continue;
          queue.push_back(item);
          grew = true;
        }
        if (!grew) return std::nullopt;
        // Built under the same lock as the additions, so the payload describes exactly the queue
        // they produced, older items included.
        return build_payload(queue);
      });
  if (!added) return;
  const Payload& payload = *added;
  const app_window::Windows windows = windows_;
  // The task may run after this call has returned, so it captures copies of the windows and the
  // payload instead of references or `this`.
  if (auto posted = windows_.shell().post_to_main([windows, payload] { show_reminder_window(windows, payload); });
      !posted) {
    fmt::print(stderr, "[corvalune] schedule the follow-up reminder: {}\n", posted.error().text());
  }
}

// Only removes: with a, b and c queued and b and d open, b remains and d is not added. An empty
// list clears the queue and so closes the panel.
void FollowUpReminder::schedule(const std::vector<std::string>& open_ids) {
  const std::optional<Payload> kept =
      queue_.with_locked([&](std::vector<Item>& queue) -> std::optional<Payload> {
        const std::size_t before = queue.size();
        std::erase_if(queue, [&](const Item& item) {
          return std::find(open_ids.begin(), open_ids.end(), item.id) == open_ids.end();
        });
        // An unchanged size means nothing was removed, so the panel needs no update.
        if (queue.size() == before) return std::nullopt;
        return build_payload(queue);
      });
  if (!kept) return;
  if (kept->count > 0) {
    base::ignore_failure(emit_payload(windows_, *kept), "the panel asks again when it is ready");
  } else {
    close_reminder_window(windows_);
  }
}

void FollowUpReminder::dismiss_all() {
  // Emptied before the panel closes, so a page asking for the payload in between already sees a
  // count of zero.
  queue_.with_locked([](std::vector<Item>& queue) { queue.clear(); });
  close_reminder_window(windows_);
}

}  // namespace corvalune::follow_up_reminder
