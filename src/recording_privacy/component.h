#pragma once
// The troubleshooting audio's part in the application's life: once the data folder is known its retention
// sweep starts over the folder, and at exit it is stopped and joined. It reaches nothing of the
// application: its view is the sweep it owns.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "recording_privacy/debug_audio.h"

namespace corvalune::recording_privacy {

struct Lifecycle {
  std::unique_ptr<debug_audio::RetentionSweeper> sweep;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> start_sweep(Lifecycle& lifecycle, const base::StartContext& context);
void stop_sweep(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = "recording_privacy",
                  .needs = {"data_folder"},
                  .steps = {{"start troubleshooting-audio sweep", start_sweep}},
                  .quiesce = stop_sweep},
    .build = build_lifecycle};

}  // namespace corvalune::recording_privacy
