#pragma once
// The application's control of the camera watermark: the user's choice (the setting
// camera_watermark_enabled), the camera's status as the library last reported it, the view the page gets
// (command answers and "corvalune://watermark"), and the loop that renews the camera's pulse twice a
// second while the watermark is on, so the mark follows a recording's start and end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "watermark/library.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::ui_language {
class UiLanguageState;
}

namespace corvalune::watermark {

inline constexpr std::string_view kWatermarkEvent = "corvalune://watermark";
inline constexpr std::string_view kEnabledSetting = "camera_watermark_enabled";
inline constexpr std::string_view kSetUpFirstText =
    "Set up the Corvalune camera before enabling its watermark.";
inline constexpr std::string_view kPoisonedText = "watermark state poisoned";
inline constexpr auto kRefreshPeriod = std::chrono::milliseconds(500);

struct WatermarkView {
  std::uint64_t revision = 0;
  bool enabled = false;
  bool recording = false;
  WatermarkStatus status = WatermarkStatus::not_installed;
  std::vector<Camera> cameras;

  // {"revision","enabled","recording","status","cameras":[{"id","name","inUse"}]}, compact.
  std::string to_json() const;
  // Equal apart from the revision.
  bool same_content(const WatermarkView& other) const;
};

// The revision of `next` after `last`: 1 first, unchanged for the same content, else one more (never
// wrapping).
std::uint64_t next_revision(const std::optional<WatermarkView>& last, const WatermarkView& next);

struct StateData {
  bool enabled = false;
  bool recording = false;
  WatermarkStatus status = WatermarkStatus::not_installed;
  std::vector<Camera> cameras;
  std::optional<WatermarkView> last_view;
  std::optional<LibraryBinding> binding;
  // A set-up refused because of where this program lives: that stays so for the whole run, so a later
  // check that finds no camera keeps saying what to do rather than asking for a set-up again.
  bool placement_refused = false;
};

class WatermarkState {
 public:
  explicit WatermarkState(bool enabled) : data_(initial(enabled), std::string(kPoisonedText)) {}
  base::Guarded<StateData>& data() { return data_; }

 private:
  static StateData initial(bool enabled) {
    StateData data;
    data.enabled = enabled;
    return data;
  }
  base::Guarded<StateData> data_;
};

class RefreshLoop;

// The watermark's view of the application, which it builds itself (watermark/component.h), and what it
// owns: its state, once read from the setting, and the refresh loop.
struct Services {
  shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<ui_language::UiLanguageState>& ui_language;
  std::function<bool()> is_recording;
  // Where the library lies: beside the program.
  std::function<std::filesystem::path()> resource_dir;
  base::Slot<WatermarkState> state = {};
  // The refresh loop while the application runs (its component starts and stops it).
  std::unique_ptr<RefreshLoop> refresh = {};
};

// Whether the stored setting turns the watermark on: exactly "true".
bool enabled_from_setting(const std::optional<std::string>& value);

// The one path to the library (action: "status", "install", "remove", "refresh").
Result<WatermarkView> run_library_command(Services& services, WatermarkState& state, std::string_view action);
// The view to the main window; a failed emission is ignored.
void emit_view(Services& services, const WatermarkView& view);

// The command steps of set_watermark_enabled (shared with remove_watermark_camera).
Result<WatermarkView> set_enabled(Services& services, WatermarkState& state, bool enabled);

// Keeps the pulse alive while the watermark is on (or follows a pending installation or removal).
class RefreshLoop {
 public:
  RefreshLoop(Services& services, std::chrono::milliseconds period = kRefreshPeriod);
  void stop();

 private:
  std::unique_ptr<base::NamedThread> thread_;
};

}  // namespace corvalune::watermark
