#pragma once
// Applying one capture-service event to the recording state: under the state lock the event changes the
// state and the transition flags are worked out; after the lock the common end stores, notifies and
// publishes.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/event_outcome.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

class CaptureState;

// Applies `event` (any JSON value; one that is not an object with a string `event` is nameless and only
// re-publishes the state). Runs on the output reader thread. True when the event ended a recording, so
// the exit path knows the recording's end has been handled.
bool dispatch_event(CaptureState& state, Services& services, const nlohmann::json& event);

// Trimmed; "system" when absent or empty.
std::string normalize_source(const std::optional<std::string_view>& source);

// The members every event is read for before its name is looked at.
EventFields read_event_fields(const nlohmann::json& event);

}  // namespace corvalune::sidecar
