#pragma once
// The capture service and the language model bridge: while the process runs, the bridge writes its llm_
// commands to it; every event line is offered to the bridge before the general dispatcher; and when the
// output ends with the built-in model selected, the generations waiting for it fail at once.

#include <nlohmann/json_fwd.hpp>

#include "sidecar/services.h"

namespace corvalune::sidecar {
class Sidecar;
}

namespace corvalune::sidecar {

// Installs the bridge's command link for the running process.
void connect_language_model(Services& services);
// With the built-in model selected, asks the new process for its model status (written straight to it:
// the launch holds the process lock).
void request_built_in_status(Services& services, Sidecar& sidecar);
// Removes it (the process stopped or its output ended).
void disconnect_language_model(Services& services);

// Hands `event` to the bridge; true when it was a model event (then nothing else dispatches it). After
// "llm_status" the new status goes to the main window.
bool offer_model_event(Services& services, const nlohmann::json& event);

// The output ended: with the built-in model selected, every waiting generation fails with "The capture
// service stopped before answering." and the status says the service is not running.
void model_output_ended(Services& services);

}  // namespace corvalune::sidecar
