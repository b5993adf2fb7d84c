#pragma once
// Writing to the capture service: one JSON object per line on its standard input. These are the only
// ways to write to it; what the service answers arrives through the output reader.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/result.h"
#include "base/sentence.h"

namespace corvalune::sidecar {

class Sidecar;

inline constexpr std::string_view kNotRunningText = "The capture service is not running.";
inline constexpr base::SentenceKey kExitedText = "The capture service exited with {0}.";

// Writes one serialised command and a line feed under the child lock. Fails with "The capture service
// is not running.", "The capture service exited with {status}." (the status is then cached, so later
// writes fail the same way without asking the system), or the write's error text.
Result<void> write_command(Sidecar& sidecar, std::string_view line);

// Serialises `command` compactly and writes it under the command lock.
Result<void> send_command(Sidecar& sidecar, const nlohmann::json& command);

// The same without the command lock, for callers that hold it already (stop, and the microphone choice
// of a fresh launch).
Result<void> write_json_command(Sidecar& sidecar, const nlohmann::json& command);

// {"bypass_echo_cancellation": …, "command": "set_audio_devices", "microphone_device_id": … or null}
// from the handle's microphone choice.
nlohmann::json audio_devices_command(Sidecar& sidecar);

}  // namespace corvalune::sidecar
