#include "watermark/state.h"

#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/state_revision.h"
#include "base/stop_wakes_waiters.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::watermark {

std::string WatermarkView::to_json() const {
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const Camera& camera : cameras) {
    nlohmann::ordered_json entry;
    entry["id"] = camera.id;
    entry["name"] = camera.name;
    entry["inUse"] = camera.in_use;
    listed.push_back(std::move(entry));
  }
  nlohmann::ordered_json view;
  view["revision"] = revision;
  view[base::kStateRevisionMember] = revision;  // the same count, under the name every state's page reads
  view["enabled"] = enabled;
  view["recording"] = recording;
  view["status"] = status_name(status);
  view["cameras"] = std::move(listed);
  return view.dump();
}

bool WatermarkView::same_content(const WatermarkView& other) const {
  return enabled == other.enabled && recording == other.recording && status == other.status &&
         cameras == other.cameras;
}

std::uint64_t next_revision(const std::optional<WatermarkView>& last, const WatermarkView& next) {
  if (!last) return 1;
  if (last->same_content(next)) return last->revision;
  if (last->revision == std::numeric_limits<std::uint64_t>::max()) return last->revision;
  return last->revision + 1;
}

bool enabled_from_setting(const std::optional<std::string>& value) {
  return value && *value == "true";
}

// While on, or while the library is in the middle of a change, the view is refreshed every period.
bool wants_refresh(const StateData& data) {
  return data.enabled || data.status == WatermarkStatus::installing || data.status == WatermarkStatus::removing ||
         data.status == WatermarkStatus::approval_required;
}

Result<WatermarkView> run_library_command(Services& services, WatermarkState& state,
                                          std::string_view action) {
  auto current = state.data().with_locked([&](StateData& data) {
    if (!data.binding)
      data.binding = bind_library(services.resource_dir ? services.resource_dir() : std::filesystem::path());
    data.recording = services.is_recording ? services.is_recording() : false;
    const bool chinese = ui_language::is_chinese(services.ui_language);
    auto [status, cameras] = call_library(data.binding, action, data.recording && data.enabled, chinese);
    if (action == "install") data.placement_refused = status == WatermarkStatus::move_to_applications;
    if (data.placement_refused && status == WatermarkStatus::not_installed) status = WatermarkStatus::move_to_applications;
    data.status = status;
    data.cameras = std::move(cameras);
    WatermarkView view{0, data.enabled, data.recording, data.status, data.cameras};
    view.revision = next_revision(data.last_view, view);
    data.last_view = view;
    return view;
  });
  // The refresh loop sleeps while it has nothing to follow; a new status may give it something.
  state.data().notify_all();
  return current;
}

void emit_view(Services& services, const WatermarkView& view) {
  base::ignore_failure(services.shell().emit(kWatermarkEvent, view.to_json(), "main"),
                       "the page learns the view at its next call");
}

Result<WatermarkView> set_enabled(Services& services, WatermarkState& state, bool enabled) {
  if (enabled) {
    const WatermarkView checked = TRY(run_library_command(services, state, "status"));
    if (checked.status != WatermarkStatus::ready) return fail(uncoded, std::string(kSetUpFirstText));
  }
  const auto store = TRY(store::require_open(services.store));
  // The lock's result holds the save's: a refused write fails the command and leaves the choice as it was.
  const Result<void> saved = state.data().with_locked([&](StateData& data) -> Result<void> {
    TRY(store::save_setting(*store, kEnabledSetting, enabled ? "true" : "false"));
    data.enabled = enabled;
    return ok();
  });
  state.data().notify_all();
  TRY(saved);
  const WatermarkView view = TRY(run_library_command(services, state, "refresh"));
  emit_view(services, view);
  return view;
}

RefreshLoop::RefreshLoop(Services& services, std::chrono::milliseconds period) {
  thread_ = std::make_unique<base::NamedThread>("watermark", [&services, period](std::stop_token stop) {
    std::optional<WatermarkView> emitted;
    while (!stop.stop_requested()) {
      // Each renewal is due one period after the one before began, whatever the library took.
      const auto due = std::chrono::steady_clock::now() + period;
      const auto state = services.state.get();
      if (state) {
        const auto wanted = state->data().with_locked([](StateData& data) { return wants_refresh(data); });
        if (!wanted) {
          // Off: asleep until it is switched on (or its library starts working), or stopped.
          const base::StopWakesWaiters wakes(state->data(), stop);
          const auto woken = [&](StateData& data) { return wants_refresh(data) || stop.stop_requested(); };
          base::ignore_failure(state->data().wait(woken, [](StateData&) {}), "a poisoned state ends the loop below");
          if (state->data().is_poisoned()) return;
          continue;
        }
        if (auto view = run_library_command(services, *state, "refresh")) {
          if (!emitted || emitted->revision != view->revision || !emitted->same_content(*view)) {
            emit_view(services, *view);
            emitted = *view;
          }
        }
        // Until the next renewal, or at once when the mark is switched on or off or the library's status
        // moves (the loop then sleeps above, or renews for what changed): a wake that comes late, after
        // the switch and a new status both, still sees that something changed.
        const auto seen = state->data().with_locked(
            [](StateData& data) { return std::pair(data.enabled, data.status); });
        const base::StopWakesWaiters wakes(state->data(), stop);
        const auto moved = [&](StateData& data) {
          return !wants_refresh(data) || std::pair(data.enabled, data.status) != seen || stop.stop_requested();
        };
        base::ignore_failure(state->data().wait_until(moved, due, [](StateData&, bool) {}),
                             "a poisoned state ends the loop above");
        if (state->data().is_poisoned()) return;
        continue;
      }
      base::sleep_until_unless_stopped(stop, due);
    }
  });
}

void RefreshLoop::stop() {
  if (!thread_) return;
  thread_->request_stop();
  thread_->join();
}

}  // namespace corvalune::watermark
