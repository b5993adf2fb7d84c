#pragma once
// The troubleshooting audio's part in the application's life: once the data folder is known its retention
// sweep starts over the folder, and at exit it is stopped and joined.

#include <memory>

#include "base/component.h"
#include "recording_privacy/debug_audio.h"

namespace corvalune::recording_privacy {

// The sweep, held by the application.
struct Lifecycle {
  std::unique_ptr<debug_audio::RetentionSweeper>& sweep;
};

Result<void> start_sweep(Lifecycle& lifecycle, const base::StartContext& context);
void stop_sweep(Lifecycle& lifecycle);

inline constexpr base::ModuleComponent<Lifecycle> kComponent{
    .name = "recording_privacy",
    .needs = {"data_folder"},
    .steps = {{"start troubleshooting-audio sweep", start_sweep}},
    .quiesce = stop_sweep};

}  // namespace corvalune::recording_privacy
