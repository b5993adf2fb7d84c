#pragma once
// What the capture service bridge tells telemetry beside the recording's life (which telemetry hears as
// an observer): the capture metrics and pipeline, model download times and a failed start of the
// service. Nothing happens while the application has no telemetry manager.

#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "sidecar/services.h"

namespace corvalune::sidecar {

// Before the state lock of an event: its metrics, pipeline or model download figures.
void report_event_figures(Services& services, const nlohmann::json& event);
// A recording ended by a failure of the capture service.
void report_capture_failure(Services& services, bool was_listening);
// The service could not be started (`error` is the spawn's errno).
void report_spawn_failure_telemetry(Services& services, std::chrono::steady_clock::time_point started, int error);
// A new launch forgets the previous start failure.
void clear_capture_failure(Services& services);

}  // namespace corvalune::sidecar
