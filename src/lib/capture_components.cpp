// The capture service's components, lib's own because the capture service tells most subsystems about
// a recording: the restored capture state, filling in the history commands' control of it, and the
// process.

#include <chrono>
#include <memory>

#include "base/service_registry.h"
#include "base/slot.h"
#include "base/thread.h"
#include "history_transfer/services.h"
#include "lib/lib_components.h"
#include "lib/module_graph.h"
#include "lib/services.h"
#include "sidecar/capture_control.h"
#include "sidecar/event_end.h"
#include "sidecar/recording_settings.h"
#include "sidecar/service_lifecycle.h"

namespace corvalune::lib {
namespace {

// A running recording is stopped the normal way and its final transcript stored (a bounded wait); then
// the process is killed. A recording the service did not finish in time is closed by the store's own stop,
// which comes after this one, so no late line of the process writes into it.
void stop_capture_service(Services& services) {
  stop_thread(services.recording_end_watch);
  sidecar::end_recording_for_exit(services.capture);
  sidecar::stop_capture_service_for_exit(services.capture);
}

}  // namespace

Component capture_state_component() {
  return {.name = graph::kGraph.name("capture_state"),
          .needs = graph::kGraph.needs({"settings", "history_transfer"}),
          .steps = {{"restore capture service state", [](Services& s, StartContext&) -> Result<Next> {
                       sidecar::register_capture_service(s.capture);
                       auto control =
                           TRY(shared_services(s).find<base::Slot<history_transfer::CaptureControl>>());
                       control->set(sidecar::capture_control(s.capture));
                       return Next::go_on;
                     }}}};
}

// The capture service needs everything it tells about a recording: at exit it ends the recording
// while they still run, and they hear its end.
Component sidecar_component() {
  return {.name = graph::kGraph.name("sidecar"),
          .needs = graph::kGraph.needs({"capture_state", "store", "language_model", "translation", "summary",
                                        "live_assistance", "native_messaging", "calendar", "workflows",
                                        "dictation", "phone_link", "telemetry", "search_model"}),
          .steps = {{"launch capture service",
                     [](Services& s, StartContext&) -> Result<Next> {
                       sidecar::launch_capture_service(s.capture);
                       s.recording_end_watch =
                           sidecar::start_unwritten_end_watch(s.capture, std::chrono::seconds(1));
                       return Next::go_on;
                     }}},
          .stop = stop_capture_service};
}

}  // namespace corvalune::lib
