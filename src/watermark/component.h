#pragma once
// The camera watermark's part in the application's life: once the watermark's state exists (read from its
// setting), the refresh loop renews the pulse twice a second while the mark is on; at exit the pulse is
// no longer renewed, and the camera drops the mark within the pulse's lifetime.

#include "base/component.h"
#include "watermark/state.h"

namespace corvalune::watermark {

Result<void> start_refresh(Services& services, const base::StartContext&);
void stop_refresh(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = "watermark",
    .needs = {"settings"},
    .steps = {{"start camera watermark refresh", start_refresh}},
    .quiesce = stop_refresh};

}  // namespace corvalune::watermark
